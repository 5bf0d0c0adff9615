/*
 * Exports one user's private key and certificate as a password-protected PKCS #12 file.
 * ExportToPkcs12 settles the file password and the user ID, then ExtractPKCS12Contents fetches the
 * key, looks up the certificate and passes both to WriteFile, which builds the file in memory and
 * saves it. The first failing step ends the export, so no file is written unless key, certificate
 * and password are all at hand. Command-line mode is read from firstArgGlobal while the key is
 * fetched and from the action's arguments elsewhere, so the two must agree.
 */
#include "admin/pkcs12_export.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "admin/exports.h"
#include "admin/import_dialogue.h"
#include "admin/user_certificate.h"
#include "admin/action_globals.h"
#include "core/console.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wipe.h"
#include "keystore/key_lookup.h"
#include "keystore/records.h"
#include "pki/pkcs12_password.h"
#include "pki/toolkit.h"
#include "platform/certs/pkcs12.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::admin {
namespace {

constexpr int kPasswordAttempts = 5;
constexpr int kGeneratedPasswordLength = 19;
constexpr int kShortestPassword = 8;
constexpr int kLongestPassword = 48;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$#@";
// 26 capitals, 26 small letters, 10 digits and 3 signs make 65; sizeof also counts the terminating
// zero, hence the minus one here and in the modulo of GenerateRandomPassword.
static_assert(sizeof kAlphabet - 1 == 65);
// The file holds a private key: its owner alone reads it.
constexpr mode_t kPkcs12FileMode = 0600;

int KeyFailure(int rc) {
  if (rc != kOk) LogFormat("\nExtractPKCS12Contents: GetPrivateKey Failed: <%s>", ErrorMsg(rc));
  return rc;
}

// The user's private key: with the password given in command-line mode,
// else with one entered, again while it is blank or wrong, five times at
// most.
int UserPrivateKey(std::string_view userName, std::string_view userPassword, crypto::SecureBuffer& key, int& keyLen) {
  const std::string id(userName);
  std::array<char, kPasswordSize> entry{};
  if (IsCommandLineMode(firstArgGlobal)) {
    // At most kPasswordSize - 1 characters are copied into the zeroed array, so the text handed to
    // GetPrivateKey stays terminated.
    userPassword.substr(0, entry.size() - 1).copy(entry.data(), entry.size() - 1);
    const int rc = GetPrivateKey(id.c_str(), entry.data(), key.data(), &keyLen, nullptr);
    SecureWipe(entry.data(), entry.size());
    return KeyFailure(rc);
  }
  int rc = kOk;
  for (int attempt = 0; attempt < kPasswordAttempts; ++attempt) {
    rc = EnterPassword("Enter Lumivar Secure User password: ", entry.data(), static_cast<int>(entry.size()));
    if (rc == kOk) rc = GetPrivateKey(id.c_str(), entry.data(), key.data(), &keyLen, nullptr);
    // Wiped before the status is looked at, so no way out of the loop leaves the password in this
    // array.
    SecureWipe(entry.data(), entry.size());
    if (rc == kPasswordBlank) {
      LogMsg("\nPassword and/or verification password blank");
    } else if (rc == kInvalidPassword) {
      LogMsg("\nInvalid password entered");
    } else {
      return KeyFailure(rc);
    }
    // At the end of input a further prompt could not be answered, so the last status is returned
    // at once.
    if (InputEnded()) return rc;
  }
  LogFormat("\nMaximum of %ld password entry attempts exceeded", static_cast<long>(kPasswordAttempts));
  return rc;
}

// Shown on the terminal straight from a buffer that is wiped at once, never
// through the log.
void ShowGeneratedPassword(const char* password) {
  std::array<char, 128> line{};
  // snprintf returns the untruncated length, which write takes as its byte count, so the line must
  // fit: 34 characters before a generated password, its 19 and the closing bracket make 54 of the
  // 128.
  const int length = std::snprintf(line.data(), line.size(), "\nPKCS#12 Export File Password is <%s>", password);
  if (length > 0 && write(STDOUT_FILENO, line.data(), static_cast<size_t>(length)) < 0) {
    // Nothing to do: the operator sees no password and the file is useless.
  }
  SecureWipe(line.data(), line.size());
}

// The file's password form: the given one, or a generated one once shown.
int FilePassword(std::string_view given, std::unique_ptr<Pkcs12Password>& form) {
  // One byte more than the longest password, and zeroed: this supplies the terminator that neither
  // GenerateRandomPassword nor the copy below writes.
  std::array<char, kLongestPassword + 1> text{};
  int rc = kOk;
  if (given.empty()) {
    rc = GenerateRandomPassword(text.data(), kGeneratedPasswordLength);
    if (rc == kOk) ShowGeneratedPassword(text.data());
  } else {
    given.substr(0, kLongestPassword).copy(text.data(), kLongestPassword);
  }
  if (rc == kOk) form = std::make_unique<Pkcs12Password>(text.data());
  SecureWipe(text.data(), text.size());
  return rc == kOk ? form->status() : rc;
}

int WriteFile(CERTC_CTX ctx, const crypto::SecureBuffer& key, int keyLen, const UserCertificate& found,
              std::string_view PKCS12Password, const char* fileName) {
  pki::CertObject cert;
  int rc = pki::LoadCertificate(ctx, found.der, cert);
  std::unique_ptr<Pkcs12Password> form;
  // Comes after the certificate has loaded, so a generated password is not shown for an export
  // that already failed there.
  if (rc == kOk) rc = FilePassword(PKCS12Password, form);
  if (rc != kOk) return rc;
  const ITEM keyItem{const_cast<unsigned char*>(key.data()), static_cast<unsigned int>(keyLen)};
  unsigned char* der = nullptr;
  unsigned int len = 0;
  rc = C_ExportPKCS12(ctx, &keyItem, cert.get(), form->item(), &der, &len);
  // Takes over the toolkit's buffer before rc is tested, so both ways out release it.
  pki::ToolkitBuffer file(der);
  if (rc != kOk) {
    LogFormat("\nExtractPKCS12Contents: C_ExportPKCS12.  Error code = %ld", static_cast<long>(rc));
    return rc;
  }
  return ExportToFile(fileName, file.get(), static_cast<long>(len), kPkcs12FileMode);
}

}  // namespace

int GenerateRandomPassword(char* password, int passwordLen) {
  // 1131 is the status the callers of this routine have always had for it.
  if (passwordLen < kShortestPassword || passwordLen > kLongestPassword) return kInvalidCertContext;
  std::array<uint8_t, kLongestPassword> random{};
  const std::span<uint8_t> drawn(random.data(), static_cast<size_t>(passwordLen));
  int rc = crypto::OsRandom(drawn);
  // A failed draw leaves password untouched. Otherwise a byte of 200 gives 200 % 65 = 5, the
  // letter F, and a byte of 64 gives the last sign, @.
  for (size_t i = 0; rc == kOk && i < drawn.size(); ++i) password[i] = kAlphabet[drawn[i] % (sizeof kAlphabet - 1)];
  SecureWipe(random.data(), random.size());
  return rc;
}

int ExtractPKCS12Contents(CERTC_CTX ctx, std::string_view userName, const char* PKCS12FileName,
                          std::string_view PKCS12Password, std::string_view userPassword) {
  crypto::SecureBuffer key(kPrivateKeySize);
  int keyLen = 0;
  int rc = UserPrivateKey(userName, userPassword, key, keyLen);
  if (rc != kOk) return rc;
  UserCertificate found;
  CertificateStep failedAt = CertificateStep::kUser;
  if (rc = FindUserCertificate(ctx, userName, found, failedAt); rc != kOk) {
    LogFormat("\nExtractPKCS12Contents: RetrieveCertificate: <%s>", ErrorMsg(rc));
    return rc;
  }
  return WriteFile(ctx, key, keyLen, found, PKCS12Password, PKCS12FileName);
}

int ExportToPkcs12(CERTC_CTX ctx, const CmdArgs& args) {
  const char* file = args.fileName.c_str();
  if (IsCommandLineMode(args.firstArg)) {
    int rc = ExtractPKCS12Contents(ctx, args.promptUserID.view(), file, args.pkcs12Password.view(),
                                   args.userPassword.view());
    if (rc == kOk) LogFormat("\nUser <%s> successfully exported to PKCS#12 file <%s>", args.promptUserID.c_str(), file);
    return rc;
  }
  int rc = kOk;
  for (int attempt = 0; attempt < kPasswordAttempts; ++attempt) {
    PasswordText password, confirmation;
    rc = EnterPkcs12Password("Enter PKCS#12 file password: ", password);
    if (rc == kOk) rc = EnterPkcs12Password("Confirm PKCS#12 file password: ", confirmation);
    if (rc != kOk) return rc;
    if (password.view() != confirmation.view()) {
      // Kept in rc because it is the result when input ends or the fifth pair still differs.
      rc = kPasswordsDontMatch;
      LogFormat("\n%s", ErrorMsg(rc));
      if (InputEnded()) return rc;
      continue;
    }
    IDText id;
    PasswordText unused;
    // Whatever lands in the password slot is not used: UserPrivateKey asks for the password itself
    // in interactive mode, which is also why the call below passes an empty one.
    if (rc = GetUserInfo(id, unused, kActExportToPkcs12); rc != kOk) {
      LogFormat("\n%s", ErrorMsg(rc));
      return rc;
    }
    rc = ExtractPKCS12Contents(ctx, id.view(), file, password.view(), {});
    if (rc == kOk) LogFormat("\nUser <%s> successfully exported to PKCS#12 file <%s>", id.c_str(), file);
    if (rc != kPasswordsDontMatch) return rc;
  }
  LogFormat("\nMaximum of %ld password entry attempts exceeded", static_cast<long>(kPasswordAttempts));
  return rc;
}

}  // namespace guard::admin
