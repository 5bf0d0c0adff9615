// The revocation checker of message protection, installed as the default of
// protect/revocation.h when the library loads. A user's key is refused while
// a CRL registered on this system revokes a certificate of that key; the
// user's record stays as it is, so that once a later CRL of the same
// authority no longer lists the certificate (one that was on hold) the key
// is used again. Then, when OCSP checking is in force, the responders are
// asked.
#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/wiped.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "pki/cert_context.h"
#include "pki/databases.h"
#include "pki/ocsp_checker.h"
#include "pki/toolkit.h"
#include "platform/certs/cert_status.h"
#include "protect/c_boundary.h"
#include "protect/revocation.h"

namespace guard {
namespace {

const int kNotFound = certs::StatusOf(certs::Fault::kNotFound);

// Whether a registered CRL revokes a certificate of `publicKey`: 0 or 1049.
int KeyRevoked(SERVICE db, Bytes publicKey) {
  pki::ListObject certs;
  int rc = pki::NewList(certs);
  const ITEM key = pki::ItemOf(publicKey);
  if (rc == kOk) rc = C_SelectCertByKey(db, &key, certs.get());
  if (rc == kNotFound) return kOk;
  for (unsigned int i = 0; rc == kOk && i < pki::CountOf(certs.get()); ++i) {
    pki::ListObject crls;
    rc = pki::NewList(crls);
    if (rc == kOk) rc = C_SelectCRLsRevoking(db, pki::EntryOf(certs.get(), i), crls.get());
    if (rc == kOk) return kUserRevoked;
    if (rc == kNotFound) rc = kOk;
  }
  return rc;
}

// The answer for a user as the databases are now. The administrator is
// never refused this way: no CRL locks the administration out.
int Answer(std::string_view userId) {
  CERTC_CTX ctx = nullptr;
  int rc = SetDefaultContext(&ctx);
  DatabaseHandle handle;
  if (rc == kOk) rc = handle.Open();
  if (rc != kOk) return rc;
  Wiped<UREC> user;
  rc = RetrieveUserID(userId, *user, handle.get());
  if (rc == kUserNotFound || rc == kUserRevoked) return kOk;
  if (rc != kOk) return rc;
  if (user->uType == kAdministrator) return kOk;
  SERVICE bound = nullptr;
  rc = RegisterDefaultDBs(&ctx, &bound, 0);
  pki::Binding db(bound);
  if (rc != kOk) return rc;
  const auto length = static_cast<size_t>(std::clamp<int>(user->publ_klen, 0, sizeof user->publ_key));
  return KeyRevoked(db.get(), Bytes(user->publ_key, length));
}

// Whether the databases hold a CRL that counts: 0 or 1 into `any`. Without
// the file there is none, and nothing is made in its place.
int AnyCrl(int& any) {
  any = 0;
  DatabasesVersion version;
  int rc = CurrentDatabasesVersion(version);
  if (rc != kOk || version.untrusted.exists == 0) return rc;
  CERTC_CTX ctx = nullptr;
  rc = SetDefaultContext(&ctx);
  SERVICE bound = nullptr;
  if (rc == kOk) rc = RegisterDefaultDBs(&ctx, &bound, 0);
  pki::Binding db(bound);
  return rc == kOk ? C_HasCRLs(db.get(), &any) : rc;
}

int CheckRegisteredCrls(const char* userId) {
  if (userId == nullptr) return kInvalidParameters;
  if (CrlCheckingOff()) return kOk;
  const int rc = protect::WithoutExceptions([&] {
    int any = 0;
    const int looked = AnyCrl(any);
    return looked != kOk || any == 0 ? looked : Answer(userId);
  });
  if (rc == kUserRevoked) LogFormat("Key of user <%s> refused: a registered CRL revokes its certificate.\n", userId);
  return rc;
}

class KeyRevocation final : public RevocationChecker {
 public:
  int CheckRegistered(const char* user_id) override { return CheckRegisteredCrls(user_id); }
  int CheckUser(const char* user_id) override {
    const int rc = CheckRegisteredCrls(user_id);
    return rc != kOk ? rc : OcspCheckUser(user_id);
  }
  int CheckEmbeddedChain(Bytes table, Bytes chain) override { return OcspCheckEmbeddedChain(table, chain); }
};

KeyRevocation g_checker;
[[maybe_unused]] const bool g_installed = (SetDefaultRevocationChecker(&g_checker), true);

}  // namespace
}  // namespace guard
