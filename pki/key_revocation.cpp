// The revocation checker of message protection, installed as the default of
// protect/revocation.h when the library loads. A user's key is refused while
// a CRL registered on this system revokes a certificate of that key; the
// user's record stays as it is, so that once a later CRL of the same
// authority no longer lists the certificate (one that was on hold) the key
// is used again. Then, when OCSP checking is in force, the responders are
// asked.
//
// Each thread keeps what it found per user for as long as the certificate
// databases stay as they were: at most once every kWatchInterval it reads
// their change counters, so that a CRL another process registers reaches a
// thread that runs on within about that time, whatever its record cache
// holds.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>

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

// A monotonic clock read from the kernel's last tick: every protection call
// asks it, and a second's interval needs no finer time than a few
// milliseconds, which it gives at a fraction of the precise clock's cost.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
constexpr Clock::duration kWatchInterval = std::chrono::seconds(1);
// Users whose answer a thread keeps; past that it starts again.
constexpr size_t kMaxAnswers = 256;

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

// What the calling thread found, for one version of the databases.
class Answers {
 public:
  int For(const char* userId) {
    if (int rc = Look(); rc != kOk) return rc;
    if (crls_ == 0) return kOk;
    const std::string id(userId);
    if (auto found = answers_.find(id); found != answers_.end()) return found->second;
    const int answer = Answer(id);
    if (answer != kOk && answer != kUserRevoked) return answer;
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_.emplace(id, answer);
    return answer;
  }

 private:
  // Looks at the databases again when the last look is old enough (or the
  // thread now works in another data directory); what changed is forgotten.
  int Look() {
    const Clock::time_point now = Clock::now();
    if (looked_ && now - lookedAt_ < kWatchInterval && version_.directory == DataDirectory()) return kOk;
    DatabasesVersion version;
    if (int rc = CurrentDatabasesVersion(version); rc != kOk) return rc;
    lookedAt_ = now;
    if (looked_ && version == version_ && crls_ >= 0) return kOk;
    looked_ = true;
    version_ = version;
    answers_.clear();
    crls_ = -1;
    // Without the file there is no CRL, and nothing is made in its place.
    if (version_.untrusted.exists == 0) crls_ = 0;
    return crls_ < 0 ? CountCrls() : kOk;
  }

  int CountCrls() {
    CERTC_CTX ctx = nullptr;
    int rc = SetDefaultContext(&ctx);
    SERVICE bound = nullptr;
    if (rc == kOk) rc = RegisterDefaultDBs(&ctx, &bound, 0);
    pki::Binding db(bound);
    int any = 0;
    if (rc == kOk) rc = C_HasCRLs(db.get(), &any);
    if (rc == kOk) crls_ = any;
    return rc;
  }

  bool looked_ = false;
  Clock::time_point lookedAt_{};
  DatabasesVersion version_;
  int crls_ = -1;  // unknown, none (0) or some (1)
  std::unordered_map<std::string, int> answers_;
};

int CheckRegisteredCrls(const char* userId) {
  if (userId == nullptr) return kInvalidParameters;
  if (CrlCheckingOff()) return kOk;
  thread_local Answers answers;
  const int rc = protect::WithoutExceptions([&] { return answers.For(userId); });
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
