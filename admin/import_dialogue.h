// What the operator sees and answers before a certificate, CRL or key pair
// from a file is registered: the item's names and dates, and a yes/no
// question asked twice before a no is taken. Used by the certificate and
// PKCS #12 imports.
#pragma once

#include "admin/prompts.h"
#include "platform/certs/certc.h"

namespace guard::admin {

// ConfirmImportRequest's answers besides a failed entry.
inline constexpr int kImportAccepted = 1;
inline constexpr int kImportDeclined = 2;

// The two questions and the line shown when the item is declined.
struct ImportQuestion {
  const char* prompt1;
  const char* prompt2;
  const char* message;
};

// The questions of the imports.
inline constexpr ImportQuestion kCertificateQuestion = {
    "Do you wish to import this certificate ? (y/n): ",
    "Are you sure you do not wish to import this certificate ? (y/n): ",
    "Because of user request, the certificate will not be imported"};
inline constexpr ImportQuestion kTrustedCertificateQuestion = {
    "Do you wish to import this TRUSTED certificate ? (y/n): ",
    "Are you sure you do not wish to import this TRUSTED certificate ? (y/n): ",
    "Because of user request, the certificate will not be imported"};
inline constexpr ImportQuestion kCrlQuestion = {"Do you wish to import this CRL ? (y/n): ",
                                                "Are you sure you do not wish to import this CRL ? (y/n): ",
                                                "Because of user request, the CRL will not be imported"};
inline constexpr ImportQuestion kUserQuestion = {
    "Do you wish to import this Lumivar Secure user ? (y/n): ",
    "Are you sure you do not wish to import this Lumivar Secure user ? (y/n): ",
    "Because of user request, the Lumivar Secure user will not be imported"};

// 1 to go ahead, 2 declined (the message shown), or the status of a failed
// entry. In command-line mode 1 without asking. An answer beginning with y
// or Y to the first question accepts; any other answer leads to the second,
// where y or Y declines and anything else asks the first again. A blank
// answer asks the first again, unless the input has ended: then 1044.
int ConfirmImportRequest(const ImportQuestion& question);

// A PKCS #12 file password, hidden; a blank entry is the empty password.
int EnterPkcs12Password(const char* prompt, PasswordText& password);

// The subject and issuer names and the validity period of a certificate.
int PrintCertificateInformation(CERT_OBJ cert);
// The SHA-1 fingerprint of a certificate, as openssl shows it, so that an
// operator can compare it with the one the certificate's owner gives.
int PrintFingerprint(CERT_OBJ cert);
// The issuer name and the last and next update of a CRL.
int PrintCRLInformation(CRL_OBJ crl);
// Two labelled times (seconds since 1970-01-01 UTC) in asctime form of UTC;
// a time of 0 shows as none.
int PrintValidityPeriod(const char* prompt1, const char* prompt2, long long startTime, long long endTime);

}  // namespace guard::admin
