#include "exits/channel_identity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/status.h"
#include "exits/exit_fields.h"
#include "keystore/db_client.h"
#include "keystore/key_lookup.h"
#include "core/wiped.h"

namespace guard::exits {
namespace {

constexpr size_t kMaxLongMcaUser = 64;

// An identity must leave room for its terminator in a 48-byte user id field.
bool FitsUserId(size_t length) { return length < kUserIdSize; }

// Copies an identity found into a 48-byte output.
void Put(std::string_view id, char* out) {
  std::memset(out, 0, kUserIdSize);
  std::memcpy(out, id.data(), std::min(id.size(), kUserIdSize - 1));
}

// The common frame of the lookups: one database handle for the candidates
// of one lookup, the record wiped when it goes.
class IdentityLookup {
 public:
  ~IdentityLookup() {
    if (open_) ClosePLRSDB(handle_);
  }
  // 0 and the identity as the record spells it.
  int Find(const std::string& candidate, char* identity) {
    if (!open_) {
      if (int rc = OpenPLRSDB(handle_); rc != kOk) return rc;
      open_ = true;
    }
    int rc = RetrieveUnrevokedLocalUser(candidate, *user_, handle_);
    if (rc == kOk) Put(UserIdOf(*user_), identity);
    user_.Wipe();
    return rc;
  }

 private:
  CLN_HND handle_ = 0;
  bool open_ = false;
  Wiped<UREC> user_;
};

void LogLookupFailure(const char* caller, int rc) {
  LogFormat("%s:RetrieveUnrevokedLocalUser failure rc(%d)\n", caller, rc);
}

// A cluster identity must fit a user id field with its terminator: `length`
// counts the names and their separators.
bool ClusterIdFits(const char* caller, const char* what, size_t length, const std::string& id) {
  if (FitsUserId(length)) return true;
  LogFormat("%s:%s too long. Limit<%d> Length<%d> ID<%s>\n", caller, what, static_cast<int>(kUserIdSize),
            static_cast<int>(length), id.c_str());
  return false;
}

// Looks a cluster identity up, saying why when it is not there.
int FindClusterId(const char* caller, const char* what, const std::string& candidate, char* identity) {
  IdentityLookup lookup;
  const int rc = lookup.Find(candidate, identity);
  if (rc == kUserNotFound) {
    LogFormat("%s:%s not found <%s>\n", caller, what, candidate.c_str());
  } else if (rc != kOk) {
    LogLookupFailure(caller, rc);
  }
  return rc;
}

}  // namespace

int RetrieveUnrevokedLocalUser(std::string_view userId, UREC& user, CLN_HND handle) {
  int rc = RetrieveUserID(userId, user, handle);
  // A revoked user has no private key left, like a foreign one.
  if (rc == kUserRevoked) rc = kUserNotFound;
  if (rc == kOk && (UserIdOf(user) != userId || user.priv_klen == 0)) rc = kUserNotFound;
  if (rc != kOk) std::memset(&user, 0, sizeof user);
  return rc;
}

int GetChannelAuthID(const char* channelName, char* identity) {
  if (channelName == nullptr || identity == nullptr) {
    LogMsg("GetChannelAuthID:Invalid input parameter\n");
    return kInvalidParameters;
  }
  identity[0] = '\0';
  const std::string channel = NameOf(channelName, MQ_CHANNEL_NAME_LENGTH);
  IdentityLookup lookup;
  int rc = lookup.Find(channel + ".I", identity);
  if (rc == kUserNotFound) rc = lookup.Find(channel + ".O", identity);
  if (rc == kUserNotFound) {
    LogFormat("GetChannelAuthID:Channel Auth ID not found for channel <%s>\n", channel.c_str());
  } else if (rc != kOk) {
    LogLookupFailure("GetChannelAuthID", rc);
  }
  return rc;
}

int GetClusterStartID(const char* qmgrName, const char* channelName, char* identity) {
  if (qmgrName == nullptr || channelName == nullptr || identity == nullptr) {
    LogMsg("GetClusterStartID:Invalid input parameter\n");
    return kInvalidParameters;
  }
  identity[0] = '\0';
  const std::string qmgr = NameOf(qmgrName, MQ_Q_MGR_NAME_LENGTH);
  const std::string channel = NameOf(channelName, MQ_CHANNEL_NAME_LENGTH);
  const std::string candidate = qmgr + "." + channel;
  if (!ClusterIdFits("GetClusterStartID", "Cluster Start ID", qmgr.size() + channel.size() + 2, candidate)) {
    return kInvalidKeySize;
  }
  return FindClusterId("GetClusterStartID", "Cluster Start ID", candidate, identity);
}

int GetClusterUserIDs(const char* localQmgrName, const char* partnerQmgrName, const char* channelName,
                      char* localIdentity, char* partnerIdentity) {
  if (localQmgrName == nullptr || partnerQmgrName == nullptr || channelName == nullptr || localIdentity == nullptr ||
      partnerIdentity == nullptr) {
    LogMsg("GetClusterUserIDs:Invalid input parameter\n");
    return kInvalidParameters;
  }
  localIdentity[0] = '\0';
  partnerIdentity[0] = '\0';
  const std::string local = NameOf(localQmgrName, MQ_Q_MGR_NAME_LENGTH);
  const std::string partner = NameOf(partnerQmgrName, MQ_Q_MGR_NAME_LENGTH);
  const std::string channel = NameOf(channelName, MQ_CHANNEL_NAME_LENGTH);
  const std::string candidate = local + "." + channel + "." + partner;
  if (!ClusterIdFits("GetClusterUserIDs", "Cluster User ID", local.size() + channel.size() + partner.size() + 3,
                     candidate)) {
    return kInvalidKeySize;
  }
  const int rc = FindClusterId("GetClusterUserIDs", "Cluster User ID", candidate, localIdentity);
  if (rc == kOk) Put(partner + "." + channel + "." + local, partnerIdentity);
  return rc;
}

int SetMCAUserIdentifier(MQCD& cd, PLRDAT& area, std::string_view id) {
  if (id.empty()) return kInvalidParameters;
  const bool hasLongForm = cd.Version >= MQCD_VERSION_6;
  if (hasLongForm) {
    const auto* current = static_cast<const char*>(cd.LongMCAUserIdPtr);
    if (current != nullptr && static_cast<size_t>(cd.LongMCAUserIdLength) == id.size() &&
        std::memcmp(current, id.data(), id.size()) == 0) {
      return kOk;
    }
    if (id.size() > kMaxLongMcaUser) return kIdTooLongForMcaUser;
  } else if (id.size() > sizeof cd.MCAUserIdentifier) {
    return kIdTooLongForMcaUser;
  }
  if (area.MCAUserIDSaved != 1) {
    area.pMCAUserIDOld = hasLongForm ? static_cast<char*>(cd.LongMCAUserIdPtr) : nullptr;
    area.lMCAUserIDLenOld = hasLongForm ? cd.LongMCAUserIdLength : 0;
    std::memcpy(area.MCAUserIdentifierOld, cd.MCAUserIdentifier, sizeof area.MCAUserIdentifierOld);
    area.MCAUserIDSaved = 1;
  }
  if (hasLongForm) {
    auto* block = static_cast<char*>(std::malloc(id.size()));
    if (block == nullptr) return kNoMemory;
    std::memcpy(block, id.data(), id.size());
    // A block set by an earlier call is ours to free; the original is not.
    if (cd.LongMCAUserIdPtr != area.pMCAUserIDOld) std::free(cd.LongMCAUserIdPtr);
    cd.LongMCAUserIdPtr = block;
    cd.LongMCAUserIdLength = static_cast<MQLONG>(id.size());
  }
  std::memset(cd.MCAUserIdentifier, ' ', sizeof cd.MCAUserIdentifier);
  std::memcpy(cd.MCAUserIdentifier, id.data(), std::min(id.size(), sizeof cd.MCAUserIdentifier));
  LogFormat("MCA user identifier set to <%.*s>\n", static_cast<int>(id.size()), id.data());
  return kOk;
}

bool RunsAsPartner(const MQCD& cd, const PLRDAT& area) {
  return area.ChannelSecurityFlag == 1 && cd.ChannelType == MQCHT_SVRCONN;
}

void RestoreMCAUserIdentifier(MQCD& cd, PLRDAT& area) {
  if (area.MCAUserIDSaved != 1) return;
  if (cd.Version >= MQCD_VERSION_6) {
    if (cd.LongMCAUserIdPtr != area.pMCAUserIDOld) std::free(cd.LongMCAUserIdPtr);
    cd.LongMCAUserIdPtr = area.pMCAUserIDOld;
    cd.LongMCAUserIdLength = static_cast<MQLONG>(area.lMCAUserIDLenOld);
  }
  std::memcpy(cd.MCAUserIdentifier, area.MCAUserIdentifierOld, sizeof cd.MCAUserIdentifier);
  const std::string restored = NameOf(cd.MCAUserIdentifier);
  LogFormat("MCA user identifier restored to <%s>\n", restored.c_str());
  area.pMCAUserIDOld = nullptr;
  area.lMCAUserIDLenOld = 0;
  area.MCAUserIDSaved = 0;
}

}  // namespace guard::exits
