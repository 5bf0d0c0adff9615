/*
 * Decides whether a partner's identity fits the channel it arrived on. One pair of functions looks
 * the identity up in the configured partner list; the three validators compare its point-separated
 * parts with a local identity, or with the channel and queue manager names. The cluster validators
 * also hand back the partner's queue manager name, which is whatever stands in front of the
 * expected tail. Failures found in comparing are logged with the names involved.
 */
#include "exits/partner_identity.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "core/status.h"
#include "exits/exit_fields.h"
#include "platform/mq/mqi.h"

namespace guard::exits {
namespace {

constexpr size_t kIdField = 48;

// The part from the last point on, or empty when there is no point.
std::string_view SuffixOf(std::string_view id) {
  // The last point counts, so "A.B.I" gives ".I"; the point is part of the suffix.
  const size_t point = id.rfind('.');
  return point == std::string_view::npos ? std::string_view() : id.substr(point);
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The output must have room for 48 bytes. It is zeroed first and takes at most 47 characters, so
// it always ends in a NUL.
void PutName(std::string_view name, char* out) {
  std::memset(out, 0, kIdField);
  std::memcpy(out, name.data(), std::min(name.size(), kIdField - 1));
}

int StartIdError(int rc, const std::string& signer, const std::string& channel) {
  LogFormat("ValidateClusterStartID Error(%s) rc(%d)\nCluster Start ID <%s> channel name <%s>\n", ErrorMsg(rc), rc,
            signer.c_str(), channel.c_str());
  return rc;
}

int UserIdError(int rc, const std::string& signer, const std::string& channel) {
  LogFormat("ValidateClusterUserID Error(%s) rc(%d)\nuserID <%s> channel name <%s>\n", ErrorMsg(rc), rc,
            signer.c_str(), channel.c_str());
  return rc;
}

// Why a signer is not "<partner>.<channel>.<local>".
int UserIdMismatch(std::string_view signer, const std::string& channel, const std::string& local) {
  // Asked only once the full tail has failed to match. For channel CH and local queue manager QM2,
  // "QM1.CH" lacks the third part.
  if (EndsWith(signer, "." + channel)) return kClusterIdThirdQualifierMissing;
  // Must come before the search for the channel: "QM1.CH.X.QM2" has the right ending, so its fault
  // is the channel's place, not the third part.
  if (EndsWith(signer, "." + local)) return kClusterIdChannelMissing;
  // The channel is followed by another name, as in "QM1.CH.QM9" when the local name is QM2.
  if (signer.find("." + channel + ".") != std::string_view::npos) return kClusterIdThirdQualifierInvalid;
  return kClusterIdChannelMissing;
}

}  // namespace

// Without a partner list every identity is accepted, whereas ListsPartner answers false in that
// case; callers must pick the one they mean.
bool IsAcceptedPartner(std::string_view id) { return Setting(kChannelPartnersSetting) == nullptr || ListsPartner(id); }

bool ListsPartner(std::string_view id) {
  const char* value = Setting(kChannelPartnersSetting);
  if (value == nullptr || id.empty()) return false;
  const std::string list(value);
  constexpr char kSeparators[] = ", \t";
  for (size_t start = list.find_first_not_of(kSeparators); start != std::string::npos;) {
    // The last entry has no separator behind it, so the search's npos is brought down to the
    // list's size. In "QM1, QM2" the entries are 0 to 3 and 5 to 8.
    const size_t end = std::min(list.find_first_of(kSeparators, start), list.size());
    // Whole entries are compared, case included, so "QM1" does not match an entry "QM10".
    if (std::string_view(list).substr(start, end - start) == id) return true;
    start = list.find_first_not_of(kSeparators, end);
  }
  return false;
}

int ValidateRemoteChannelAuthID(const char* localId, const char* remoteId) {
  if (localId == nullptr || remoteId == nullptr) return kInvalidParameters;
  const std::string_view local(localId, strnlen(localId, kIdField));
  const std::string_view remote(remoteId, strnlen(remoteId, kIdField));
  int status = kOk;
  // Logs each mismatch but keeps only the latest status, so the order of the checks decides what
  // the caller sees: if suffix and name are both wrong, the name's status is returned.
  auto fail = [&](int rc) {
    LogFormat("ValidateRemoteChannelAuthID Error(%s) rc(%d)\nlocalID <%.*s> RemoteID <%.*s>\n", ErrorMsg(rc), rc,
              static_cast<int>(local.size()), local.data(), static_cast<int>(remote.size()), remote.data());
    status = rc;
  };
  const std::string_view remoteSuffix = SuffixOf(remote);
  if (remoteSuffix.empty()) {
    fail(kRemoteIdWithoutSuffix);
    return status;
  }
  if (remoteSuffix != ".I" && remoteSuffix != ".O") fail(kRemoteIdUnknownSuffix);
  const std::string_view localSuffix = SuffixOf(local);
  // The two ends must carry opposite suffixes, so "CH.I" pairs with "CH.O". A local identity with
  // neither suffix places no demand here.
  if ((localSuffix == ".I" && remoteSuffix != ".O") || (localSuffix == ".O" && remoteSuffix != ".I")) {
    fail(kRemoteIdSameSuffix);
  }
  if (local.substr(0, local.size() - localSuffix.size()) != remote.substr(0, remote.size() - remoteSuffix.size())) {
    fail(kRemoteIdWithoutChannel);
  }
  return status;
}

int ValidateClusterStartID(const char* signerId, const char* channelName, char* partnerQmgrName) {
  if (signerId == nullptr || channelName == nullptr || partnerQmgrName == nullptr) return kInvalidParameters;
  // Emptied before any check on the names, so that a refused signer leaves no partner name behind.
  partnerQmgrName[0] = '\0';
  const std::string signer = NameOf(signerId, kIdField);
  const std::string channel = NameOf(channelName, MQ_CHANNEL_NAME_LENGTH);
  // At least one character of partner queue manager before ".<channel>".
  if (signer.size() < channel.size() + 2) return StartIdError(kClusterIdFirstQualifierMissing, signer, channel);
  if (!EndsWith(signer, "." + channel)) return StartIdError(kClusterIdChannelInvalid, signer, channel);
  // The length check above keeps this subtraction from wrapping. For "QM1.TO.QM2" on channel
  // "TO.QM2" it is 10 - 6 - 1 = 3, which gives "QM1".
  PutName(std::string_view(signer).substr(0, signer.size() - channel.size() - 1), partnerQmgrName);
  return kOk;
}

int ValidateClusterUserID(const char* signerId, const char* channelName, const char* localQmgrName,
                          char* partnerQmgrName) {
  if (signerId == nullptr || channelName == nullptr || localQmgrName == nullptr || partnerQmgrName == nullptr) {
    return kInvalidParameters;
  }
  partnerQmgrName[0] = '\0';
  // Read up to the NUL, not the first blank, so blanks inside or behind the identity take part in
  // the match.
  const std::string signer(signerId, strnlen(signerId, kIdField));
  const std::string channel = NameOf(channelName, MQ_CHANNEL_NAME_LENGTH);
  const std::string local = NameOf(localQmgrName, MQ_Q_MGR_NAME_LENGTH);
  // An empty name would leave a tail with nothing between or behind its points, which could not
  // tie the signer to this channel and queue manager.
  if (signer.empty() || channel.empty() || local.empty()) {
    LogFormat("ValidateClusterUserID Error(%s) rc(%d)\nuserID <%s> channel name <%s> localQMGR <%s>\n",
              ErrorMsg(kClusterIdInputMissing), kClusterIdInputMissing, signer.c_str(), channel.c_str(),
              local.c_str());
    return kClusterIdInputMissing;
  }
  // Matched from the right, separators included, so that neither name can
  // be found inside the other qualifiers.
  const std::string tail = "." + channel + "." + local;
  if (!EndsWith(signer, tail)) {
    const int rc = UserIdMismatch(signer, channel, local);
    // A wrong third part is logged with the local queue manager's name instead of the channel's,
    // as that is the name it failed to match.
    if (rc != kClusterIdThirdQualifierInvalid) return UserIdError(rc, signer, channel);
    LogFormat("ValidateClusterUserID Error(%s) rc(%d)\nuserID <%s> local queue manager name <%s>\n", ErrorMsg(rc),
              rc, signer.c_str(), local.c_str());
    return rc;
  }
  // A signer that is nothing but the tail, such as ".CH.QM2", names no partner.
  if (signer.size() == tail.size()) return UserIdError(kClusterIdFirstQualifierMissing, signer, channel);
  PutName(std::string_view(signer).substr(0, signer.size() - tail.size()), partnerQmgrName);
  return kOk;
}

}  // namespace guard::exits
