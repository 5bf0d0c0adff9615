/*
 * Creates, registers and binds the two certificate database files, and picks a user's or a
 * subject's certificate out of them. Every binding goes through BindDatabases, which creates
 * missing files before it registers and binds the services. A lookup by user joins three sources:
 * the mapping record gives the subject name, the user-key database the current public key, and the
 * certificate database the candidates, among which Chosen decides. EstablishPKCS12Environment is
 * installed as the preparation of new contexts and registers the databases together with the I/O,
 * path and status services.
 */
#include "pki/databases.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/env/environment.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"
#include "pki/cert_context.h"
#include "pki/chain.h"
#include "pki/mapping.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"

namespace guard {
namespace {

// Protects private keys in the databases; none is ever stored there, so it
// protects nothing. Never logged.
constexpr const char* kPasswordSetting = "PELORINE_CERTDB_PASSWORD";
constexpr const char* kCrlSetting = "PELORINE_CRL_CHECKING";

constexpr const char* kIoService = "I/O Stream Service Provider";
constexpr const char* kPathService = "Certificate Path Service Provider";
constexpr const char* kStatusService = "Certificate Status Service Provider";

const int kDuplicateService = certs::StatusOf(certs::Fault::kDuplicateService);
// A certificate is read into this much room first.
constexpr size_t kFirstCertificateRoom = 8192;

// The result only borrows the directory, file name and password strings. Without a password
// setting it carries a null pointer with length 0.
DEFAULT_DB_PARAMS ParamsFor(const char* file) {
  const char* password = Setting(kPasswordSetting);
  const auto length = password != nullptr ? static_cast<unsigned int>(std::strlen(password)) : 0u;
  return {DataDirectory(), file, {reinterpret_cast<unsigned char*>(const_cast<char*>(password)), length}};
}

// Registers one service; one registered already counts as success.
int Register(CERTC_CTX ctx, int type, const char* name, SERVICE_INIT initialize, void* param, int order,
             const char* caller) {
  const SERVICE_HANDLER handler{type, name, initialize};
  const int rc = C_RegisterService(ctx, &handler, param, order);
  // Bindings register their databases again each time on the same context, so a duplicate has to
  // pass as success here.
  if (rc == kOk || rc == kDuplicateService) return kOk;
  LogFormat("%s: C_RegisterService(%s) failed. Error code = %ld\n", caller, name, static_cast<long>(rc));
  return rc;
}

int RegisterDatabase(CERTC_CTX ctx, const char* service, const char* file, int order, const char* caller) {
  DEFAULT_DB_PARAMS params = ParamsFor(file);
  return Register(ctx, SPT_DATABASE, service, S_InitializeDefaultDB, &params, order, caller);
}

// Called on every binding, not just the first, so BindDatabases relies on getting 0 for a file
// that already exists.
int CreateDatabase(const char* file) {
  const DEFAULT_DB_PARAMS params = ParamsFor(file);
  const int rc = S_CreateDefaultDB(&params);
  if (rc != kOk)
    LogFormat("RegisterDefaultDBs: S_CreateDefaultDB(%s/%s) failed. Error code = %ld\n", params.path, file,
              static_cast<long>(rc));
  return rc;
}

// The public key the user-key database holds for a user: empty for a
// revoked user, or when there is no such user.
int RecordedPublicKey(const char* userId, std::vector<uint8_t>& key) {
  key.clear();
  DatabaseHandle handle;
  if (int rc = handle.Open(); rc != kOk) return rc;
  Wiped<UREC> user;
  const int rc = RetrieveUserID(userId, *user, handle.get());
  // Both cases give 0 with an empty key, which RetrieveCertificate turns into
  // kCertificateNotFound; other failures are returned as they are.
  if (rc == kUserNotFound || rc == kUserRevoked) return kOk;
  if (rc != kOk) return rc;
  // The recorded length is held between 0 and the size of the field, so a damaged record cannot
  // make the copy read past it: a length of -1 gives an empty key.
  const size_t length = user->publ_klen > 0 ? std::min<size_t>(user->publ_klen, sizeof user->publ_key) : 0;
  key.assign(user->publ_key, user->publ_key + length);
  return kOk;
}

// Among the certificates of a subject that carry `publicKey` (any key when
// that is NULL), the one whose validity ends last, of those that reach a
// trust anchor when any does: a renewed certificate of the same key is
// chosen over the one it renewed, and one from an authority nobody trusts
// never over one that a receiver can validate.
CERT_OBJ Chosen(CERTC_CTX ctx, LIST_OBJ list, const std::vector<uint8_t>* publicKey) {
  std::vector<CERT_OBJ> candidates;
  for (unsigned int i = 0; i < pki::CountOf(list); ++i) {
    CERT_OBJ cert = pki::EntryOf(list, i);
    CERT_FIELDS fields{};
    // A certificate whose fields cannot be read is left out rather than failing the whole choice.
    if (C_GetCertFields(cert, &fields) != kOk) continue;
    if (publicKey != nullptr && !std::ranges::equal(pki::BytesOf(fields.publicKey), *publicKey)) continue;
    candidates.push_back(cert);
  }
  auto ends = [](CERT_OBJ cert) {
    CERT_FIELDS fields{};
    C_GetCertFields(cert, &fields);
    return fields.notAfter;
  };
  // Latest end first; the stable sort leaves certificates with equal ends in the order of the
  // list. With ends in 2026 and 2028, the 2028 one is tried first; the 2026 one wins only when it
  // reaches a trust anchor and the other does not.
  std::stable_sort(candidates.begin(), candidates.end(), [&](CERT_OBJ a, CERT_OBJ b) { return ends(a) > ends(b); });
  // A single one is the answer without a validation.
  if (candidates.size() > 1) {
    for (CERT_OBJ cert : candidates) {
      if (ReachesTrustAnchor(ctx, cert)) return cert;
    }
  }
  // Reached with no candidate, with a single one, or with several of which none reaches a trust
  // anchor. The last case still gives the one that ends last, so a result here does not mean that
  // the certificate is trusted.
  return candidates.empty() ? nullptr : candidates.front();
}

// Which databases a binding searches. The trusted one is registered only for the last two, though
// its file is created for all three.
enum class Bound { kUntrusted, kBoth, kTrusted };

// Says which database files this process may not read and write, and why:
// "Toolkit error 1798" alone does not tell a member of a shared data
// directory's group that a file kept another member's own group.
void ExplainUnusableFiles() {
  for (const char* file : {kUntrustedFile, kTrustedFile}) {
    const std::string path = std::string(DataDirectory()) + "/" + file;
    if (access(path.c_str(), R_OK | W_OK) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno before the reason is logged.
    const int err = errno;
    char text[128];
    struct stat st {};
    // Without the file's data there is no mode or owner to report, so just the reason for the
    // failed access is logged.
    if (stat(path.c_str(), &st) != 0) {
      LogFormat("RegisterDefaultDBs: %s: %s\n", path.c_str(), SystemText(err, text, sizeof text));
      continue;
    }
    LogFormat("RegisterDefaultDBs: %s cannot be read and written by this process (uid %ld, gid %ld): %s; it has "
              "mode %04o, owner uid %ld, group gid %ld. Give it the data directory's group and mode 0660.\n",
              path.c_str(), static_cast<long>(geteuid()), static_cast<long>(getegid()),
              SystemText(err, text, sizeof text), static_cast<unsigned>(st.st_mode & 07777),
              static_cast<long>(st.st_uid), static_cast<long>(st.st_gid));
  }
}

// Creates missing files, registers what the binding needs and binds it.
int BindDatabases(CERTC_CTX* ctx, SERVICE* db, Bound bound) {
  // Both pointers are checked before any file is created or service registered, so a bad call
  // leaves nothing behind.
  if (ctx == nullptr || *ctx == nullptr) return kInvalidCertContext;
  if (db == nullptr) return kInvalidParameters;
  constexpr const char* kCaller = "RegisterDefaultDBs";
  int rc = CreateDatabase(kUntrustedFile);
  if (rc == kOk) rc = RegisterDatabase(*ctx, kUntrustedDatabase, kUntrustedFile, SERVICE_ORDER_FIRST, kCaller);
  // The trusted file is created even when just the untrusted one is to be bound:
  // EstablishPKCS12Environment binds that way first and then registers the trusted database on the
  // file made here.
  if (rc == kOk) rc = CreateDatabase(kTrustedFile);
  if (rc == kOk && bound != Bound::kUntrusted)
    rc = RegisterDatabase(*ctx, kTrustedDatabase, kTrustedFile, SERVICE_ORDER_LAST, kCaller);
  if (rc == certs::StatusOf(certs::Fault::kDatabase)) ExplainUnusableFiles();
  if (rc != kOk) return rc;
  // Names the trusted database ahead of the untrusted one for a binding of both.
  const char* const both[] = {kTrustedDatabase, kUntrustedDatabase};
  const char* file = kTrustedFile;
  switch (bound) {
    case Bound::kUntrusted:
      rc = C_BindService(*ctx, SPT_DATABASE, kUntrustedDatabase, db);
      file = kUntrustedFile;
      break;
    case Bound::kBoth:
      rc = C_BindServices(*ctx, SPT_DATABASE, both, 2, db);
      file = "PLRS.TCERTS or PLRS.CERTS";
      break;
    case Bound::kTrusted:
      rc = C_BindService(*ctx, SPT_DATABASE, kTrustedDatabase, db);
      break;
  }
  // A file in another format gets its own message and is neither replaced nor converted; the code
  // still goes back to the caller.
  if (rc == certs::StatusOf(certs::Fault::kDatabaseFormat)) {
    LogFormat("RegisterDefaultDBs: %s in %s is not a certificate database of this system (a file of an older "
              "format?); it is left as it is.\n",
              file, DataDirectory());
  } else if (rc != kOk) {
    LogFormat("RegisterDefaultDBs: C_BindService failed. Error code = %ld\n", static_cast<long>(rc));
    // The files can also prove unusable at binding, after creation and registration went through,
    // so they are examined here as well.
    if (rc == certs::StatusOf(certs::Fault::kDatabase)) ExplainUnusableFiles();
  }
  return rc;
}

// Installed when the library loads: every new context is prepared this way.
[[maybe_unused]] const bool g_prepares = (SetContextPreparation(EstablishPKCS12Environment), true);

}  // namespace
}  // namespace guard

using namespace guard;

// Only the value NO, in upper or lower case, turns checking off; an unset variable or another
// value leaves it on. The answer is remembered per thread.
bool guard::CrlCheckingOff() {
  thread_local guard::env::Remembered<bool> off;
  return off.Get([] {
    const char* setting = Setting(kCrlSetting);
    return setting != nullptr && strcasecmp(setting, "NO") == 0;
  });
}

// Two versions are equal when the directory is the same and both files agree in existence, device,
// inode and change counter. A file replaced under the same name can thus differ by its inode even
// if the counters happen to match.
bool guard::DatabasesVersion::operator==(const DatabasesVersion& other) const {
  auto same = [](const DEFAULT_DB_VERSION& a, const DEFAULT_DB_VERSION& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.changeCounter == b.changeCounter;
  };
  return directory == other.directory && same(untrusted, other.untrusted) && same(trusted, other.trusted);
}

// Reads the untrusted file's version first and returns its failure without asking for the trusted
// one. On failure `version` may be partly filled, so it must not be compared.
int guard::CurrentDatabasesVersion(DatabasesVersion& version) {
  version.directory = DataDirectory();
  const DEFAULT_DB_PARAMS untrusted = ParamsFor(kUntrustedFile), trusted = ParamsFor(kTrustedFile);
  const int rc = S_GetDefaultDBVersion(&untrusted, &version.untrusted);
  return rc != kOk ? rc : S_GetDefaultDBVersion(&trusted, &version.trusted);
}

int guard::BindTrustedDatabase(CERTC_CTX* ctx, SERVICE* db) { return BindDatabases(ctx, db, Bound::kTrusted); }

int guard::StoredCertificate(CERTC_CTX ctx, const char* name, Bytes subjectNameDER, std::vector<uint8_t>& der) {
  SERVICE bound = nullptr;
  int rc = RegisterDefaultDBs(&ctx, &bound, 0);
  // Takes over the binding before the result is checked, so that the early return leaves it to the
  // same owner.
  pki::Binding db(bound);
  if (rc != kOk) return rc;
  // An empty subject is passed as NULL, which makes RetrieveCertificate find the subject through
  // the user's mapping record.
  const unsigned char* subject = subjectNameDER.empty() ? nullptr : subjectNameDER.data();
  const auto subjectLen = static_cast<unsigned int>(subjectNameDER.size());
  der.resize(kFirstCertificateRoom);
  unsigned int len = static_cast<unsigned int>(der.size());
  unsigned char* buffer = der.data();
  rc = RetrieveCertificate(ctx, name, subject, subjectLen, 0, db.get(), &buffer, &len);
  // The first call has put the needed size in `len`, so one retry is enough: a certificate of 9000
  // bytes does not fit the first 8192, the buffer grows to 9000 and the second call fills it. The
  // pointer is fetched again because resizing may move the storage.
  if (rc == kOutputTooShort) {
    der.resize(len);
    buffer = der.data();
    rc = RetrieveCertificate(ctx, name, subject, subjectLen, 0, db.get(), &buffer, &len);
  }
  // Trims the buffer to the certificate's real size, or empties it on failure so that no leftover
  // bytes look like a certificate.
  der.resize(rc == kOk ? len : 0);
  return rc;
}

extern "C" int RegisterDefaultDBs(CERTC_CTX* ctx, SERVICE* db, int trustFlag) {
  return BindDatabases(ctx, db, trustFlag != 0 ? Bound::kBoth : Bound::kUntrusted);
}

// Safe to repeat on a context as far as registration goes, since Register accepts services that
// are already there. It stops at the first failure and leaves registered what came before.
extern "C" int EstablishPKCS12Environment(CERTC_CTX* ctx) {
  if (ctx == nullptr || *ctx == nullptr) return kInvalidCertContext;
  constexpr const char* kCaller = "EstablishPKCS12Environment";
  {
    // This binding is wanted for its side effects, the created files and the registered untrusted
    // database; it is given up at the end of the block.
    pki::Binding bound;
    SERVICE db = nullptr;
    const int rc = RegisterDefaultDBs(ctx, &db, 0);
    bound.reset(db);
    if (rc != kOk) return rc;
  }
  int rc = RegisterDatabase(*ctx, kTrustedDatabase, kTrustedFile, SERVICE_ORDER_FIRST, kCaller);
  if (rc == kOk) rc = RegisterDatabase(*ctx, kUntrustedDatabase, kUntrustedFile, SERVICE_ORDER_FIRST, kCaller);
  if (rc == kOk) rc = Register(*ctx, SPT_IO, kIoService, nullptr, nullptr, SERVICE_ORDER_FIRST, kCaller);
  if (rc == kOk) rc = Register(*ctx, SPT_CERT_PATH, kPathService, nullptr, nullptr, SERVICE_ORDER_FIRST, kCaller);
  // With checking off the status service is left out of the context altogether, so the setting
  // takes effect when a context is prepared.
  if (rc == kOk && !CrlCheckingOff())
    rc = Register(*ctx, SPT_CERT_STATUS, kStatusService, nullptr, nullptr, SERVICE_ORDER_FIRST, kCaller);
  return rc;
}

// Finds the certificate by subject name, by user, or by both; at least one must be given.
// `*certDER` is the caller's own buffer and `*certDERLen` its capacity on entry and the
// certificate's size on return. The unnamed integer parameter has no effect.
extern "C" int RetrieveCertificate(CERTC_CTX ctx, const char* PelorineName, const unsigned char* subjectNameDER,
                                   unsigned int subjectNameDERLen, int, SERVICE db, unsigned char** certDER,
                                   unsigned int* certDERLen) {
  if (certDER == nullptr || certDERLen == nullptr || db == nullptr) return kInvalidParameters;
  if (subjectNameDER == nullptr && PelorineName == nullptr) return kInvalidParameters;
  // Declared out here because `subject` may come to refer to its contents, which must last until
  // the search below.
  MappingRecord mapping;
  Bytes subject(subjectNameDER, subjectNameDER != nullptr ? subjectNameDERLen : 0u);
  if (subjectNameDER == nullptr) {
    if (int rc = RetrieveMappingRecord(PelorineName, {}, mapping); rc != kOk) return rc;
    subject = mapping.subject;
  }
  // A user's certificate is one of the user's own key: another certificate
  // under the same name (a look-alike, or one of a replaced key) is not hers.
  std::vector<uint8_t> userKey;
  // The key check applies whenever a user is named, even if the caller also gave the subject. A
  // search by subject alone accepts any key.
  if (PelorineName != nullptr) {
    if (int rc = RecordedPublicKey(PelorineName, userKey); rc != kOk) return rc;
    // Without a recorded key no certificate can be tied to the user, so a revoked or unknown user
    // ends here before the database is searched.
    if (userKey.empty()) return kCertificateNotFound;
  }
  pki::ListObject list;
  if (int rc = pki::NewList(list); rc != kOk) return rc;
  const ITEM name = pki::ItemOf(subject);
  if (int rc = C_SelectCertBySubject(db, &name, list.get()); rc != kOk) {
    // Finding nothing is an ordinary outcome and goes back unlogged.
    if (rc != certs::StatusOf(certs::Fault::kNotFound))
      LogFormat("RetrieveCertificate: C_SelectCertBySubject. Error code = %ld\n", static_cast<long>(rc));
    return rc;
  }
  CERT_OBJ chosen = Chosen(ctx, list.get(), PelorineName != nullptr ? &userKey : nullptr);
  if (chosen == nullptr) return kCertificateNotFound;
  const Bytes der = pki::DerOf(chosen);
  // The capacity is kept before the size overwrites it. With room for 8192 and a certificate of
  // 9000 bytes, the caller gets 9000 and kOutputTooShort, and the buffer is not touched.
  const unsigned int capacity = *certDERLen;
  *certDERLen = static_cast<unsigned int>(der.size());
  if (der.size() > capacity) return kOutputTooShort;
  std::copy(der.begin(), der.end(), *certDER);
  return kOk;
}
