// Printing of certificate toolkit objects for diagnostics: certificates,
// lists of them, byte buffers and toolkit failures.
#pragma once

#include "core/bytes.h"
#include "platform/certs/certc.h"

extern "C" {

// Logs the certificate's subject and issuer names and prints its serial
// number.
int RSA_PrintCertInfo(CERT_OBJ certObj);
// Prints "No entries." or each certificate numbered from 1.
int RSA_PrintCertList(LIST_OBJ certs);
// Prints the bytes in hex, sixteen to a line with their printable characters
// beside them, under "<label> (<n> bytes):" when a label is given.
void RSA_PrintBuf(const char* label, const unsigned char* buf, unsigned int bufLen);
// Formats like printf to standard output.
void RSA_PrintMessage(const char* message, ...) __attribute__((format(printf, 1, 2)));
// Tells standard error about a failed task, with a hint for some codes.
void RSA_PrintError(const char* task, int status);
void PrintErrorInfo(int status);

}  // extern "C"

namespace guard {

// Logs a DER name with PrintDistinguishedName.
int PrintNameDer(const char* prompt, Bytes der);

}  // namespace guard
