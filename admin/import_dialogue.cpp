/*
 * Puts yes/no import questions and a file password prompt to the operator, and writes the names,
 * dates and fingerprint of an item to the log output. ConfirmImportRequest loops over Ask, which
 * reduces one entry to one of four outcomes. The print functions fetch the item's fields, hand
 * names to PrintNameDer and dates to PrintValidityPeriod, which formats them with TimeText.
 * Printing and asking are separate calls, so a caller that wants the details seen before the
 * question must print first.
 */
#include "admin/import_dialogue.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "admin/prompts.h"
#include "admin/action_globals.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "pki/listing.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_object.h"
#include "platform/crypto/digest.h"

namespace guard::admin {
namespace {

constexpr int kAnswerSize = 10;
// "Mon Jan  1 00:00:00 2024\n" and its terminator, with room for any year.
constexpr size_t kTimeTextSize = 40;

// kOther covers each non-blank entry that does not begin with y or Y, so "n", "no" and "x" all
// count the same.
enum class Answer { kYes, kOther, kBlank, kFailed };

// One answer to one question; `rc` holds the status of a failed entry.
Answer Ask(const char* prompt, int which, int& rc) {
  std::array<char, kAnswerSize> answer{};
  rc = GetUserID(prompt, answer.data(), static_cast<int>(answer.size()));
  // A blank entry is worth repeating only while more input can come. At the end of input it
  // becomes a cancellation, because ConfirmImportRequest would otherwise ask for ever.
  if (rc == kIdBlank && !InputEnded()) {
    LogMsg("\nResponse was blank, please enter response");
    return Answer::kBlank;
  }
  if (rc == kIdBlank) rc = kCancelledByUser;
  if (rc != kOk) {
    LogFormat("\nConfirmImportRequest: GetUserID(%d).  Error code = %ld", which, static_cast<long>(rc));
    return Answer::kFailed;
  }
  return answer[0] == 'y' || answer[0] == 'Y' ? Answer::kYes : Answer::kOther;
}

// The time as asctime writes it, of UTC; "none" for 0.
bool TimeText(long long seconds, std::array<char, kTimeTextSize>& text) {
  // Tested before the conversion, which would turn 0 into a date in 1970. Both forms end in a
  // newline, so PrintValidityPeriod adds none.
  if (seconds == 0) return std::snprintf(text.data(), text.size(), "none\n") > 0;
  const time_t at = static_cast<time_t>(seconds);
  struct tm parts {};
  // gmtime_r fails when the year does not fit its field, and strftime gives 0 when the text does
  // not fit. %e pads the day with a space, as asctime does.
  return gmtime_r(&at, &parts) != nullptr &&
         std::strftime(text.data(), text.size(), "%a %b %e %H:%M:%S %Y\n", &parts) != 0;
}

}  // namespace

int ConfirmImportRequest(const ImportQuestion& question) {
  // Depends on firstArgGlobal, which Run in main.cpp sets before any action starts.
  if (IsCommandLineMode(firstArgGlobal)) return kImportAccepted;
  for (;;) {
    int rc = kOk;
    const Answer first = Ask(question.prompt1, 1, rc);
    if (first == Answer::kYes) return kImportAccepted;
    if (first == Answer::kFailed) return rc;
    if (first == Answer::kBlank) continue;
    // A blank or other second answer matches neither test below and falls through to the first
    // question again.
    const Answer second = Ask(question.prompt2, 2, rc);
    if (second == Answer::kFailed) return rc;
    if (second == Answer::kYes) {
      LogFormat("\n%s\n", question.message);
      return kImportDeclined;
    }
  }
}

int EnterPkcs12Password(const char* prompt, PasswordText& password) {
  // One byte beyond the limit leaves room for the terminator.
  std::array<char, PasswordText::kLimit + 1> entry{};
  int rc = EnterPassword(prompt, entry.data(), static_cast<int>(entry.size()));
  if (rc == kPasswordBlank) rc = kOk;
  if (rc == kOk) password.Assign(entry.data());
  // Reached on success and failure alike, so the typed password does not stay on the stack. A
  // return placed above this line would skip the wipe.
  SecureWipe(entry.data(), entry.size());
  return rc;
}

int PrintCertificateInformation(CERT_OBJ cert) {
  CERT_FIELDS fields{};
  int rc = C_GetCertFields(cert, &fields);
  if (rc != kOk) {
    LogFormat("\nPrintCertificateInformation: C_GetCertFields(1).  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  if (rc = PrintNameDer("Subject Name:", fields.subjectName); rc != kOk) {
    LogFormat("\nPrintCertificateInformation: PrintDistinguishedName(1).  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  if (rc = PrintNameDer("Issuer Name:", fields.issuerName); rc != kOk) {
    LogFormat("\nPrintCertificateInformation: PrintDistinguishedName(2).  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  rc = PrintValidityPeriod("Certificate valid from: ", "                  to  : ", fields.notBefore,
                           fields.notAfter);
  if (rc != kOk)
    LogFormat("\nPrintCertificateInformation: PrintValidityPeriod.  Error code = %ld", static_cast<long>(rc));
  return rc;
}

int PrintFingerprint(CERT_OBJ cert) {
  uint8_t digest[crypto::kSha1Size];
  if (int rc = crypto::Digest(crypto::EvpDigest::kSha1, pki::DerOf(cert), digest); rc != kOk) return rc;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each byte takes three places: two hex digits and a colon. The last colon's place holds the
  // terminator, so 20 bytes fill 60 places and show 59 characters; 0xA7 becomes "A7:".
  std::array<char, 3 * crypto::kSha1Size> text{};
  for (size_t i = 0; i < crypto::kSha1Size; ++i) {
    text[3 * i] = kHex[digest[i] >> 4];
    text[3 * i + 1] = kHex[digest[i] & 15];
    text[3 * i + 2] = i + 1 < crypto::kSha1Size ? ':' : '\0';
  }
  LogFormat("\tSHA1 Fingerprint=%s\n", text.data());
  return kOk;
}

int PrintCRLInformation(CRL_OBJ crl) {
  CRL_FIELDS fields{};
  int rc = C_GetCRLFields(crl, &fields);
  if (rc != kOk) {
    LogFormat("\nPrintCRLInformation: C_GetCRLFields.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  if (rc = PrintNameDer("Issuer Name:", fields.issuerName); rc != kOk) {
    LogFormat("\nPrintCRLInformation: PrintDistinguishedName.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  rc = PrintValidityPeriod("CRL last update: ", "CRL next update: ", fields.lastUpdate, fields.nextUpdate);
  if (rc != kOk) LogFormat("\nPrintCRLInformation: PrintValidityPeriod.  Error code = %ld", static_cast<long>(rc));
  return rc;
}

int PrintValidityPeriod(const char* prompt1, const char* prompt2, long long startTime, long long endTime) {
  std::array<char, kTimeTextSize> start{}, end{};
  // Both times are converted before either is logged, so a bad end time does not leave a lone
  // start line.
  if (!TimeText(startTime, start) || !TimeText(endTime, end)) return kInvalidParameters;
  LogFormat("\t%s %s", prompt1, start.data());
  LogFormat("\t%s %s", prompt2, end.data());
  return kOk;
}

}  // namespace guard::admin
