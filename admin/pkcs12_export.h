// Action 21: a certificate user's key pair and certificate handed out as a
// PKCS #12 file. The key never enters a certificate database: the file is
// made from the key held in memory.
#pragma once

#include <string_view>

#include "admin/command_line.h"
#include "platform/certs/certc.h"

namespace guard::admin {

// Fills `password` with passwordLen characters (8 to 48, else 1131), each
// the character of the 65-character alphabet (A-Z, a-z, 0-9, $, #, @) at
// one random byte modulo 65. The caller adds the terminator.
int GenerateRandomPassword(char* password, int passwordLen);

// Writes the user's private key and certificate to a new file readable by
// its owner only. The key is taken with `userPassword` in command-line mode
// and asked for otherwise. An empty `PKCS12Password` has a 19-character
// password generated, which is shown on the terminal and nowhere else.
int ExtractPKCS12Contents(CERTC_CTX ctx, std::string_view userName, const char* PKCS12FileName,
                          std::string_view PKCS12Password, std::string_view userPassword);

// Action 21: from the command line once; interactively the file password is
// entered and confirmed (a mismatch asks again, five times at most) before
// the user ID.
int ExportToPkcs12(CERTC_CTX ctx, const CmdArgs& args);

}  // namespace guard::admin
