// A channel's exit data comes from its definition and the names the security
// exchange checks come from the partner. The first input byte picks the exit
// (bits 0-1) and the channel type (bits 2-4); the next 32 bytes are the exit
// data, the rest fills the fixed-width fields of a local channel
// authentication ID, the partner's signer ID, the channel name and the local
// queue manager name, none of them terminated. Checked: the data is
// upper-cased in place within the letters the exit reads and left alone
// beyond them, the certificate option is one of the table, and a partner
// name that a check accepts is a terminated head of the signer's ID.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "exits/exit_data.h"
#include "exits/partner_identity.h"
#include "platform/mq/mqi.h"

namespace {

constexpr MQLONG kExits[] = {MQXT_CHANNEL_MSG_EXIT, MQXT_CHANNEL_SEND_EXIT, MQXT_CHANNEL_RCV_EXIT,
                             MQXT_CHANNEL_SEC_EXIT};
constexpr MQLONG kChannelTypes[] = {MQCHT_SENDER,  MQCHT_SERVER,  MQCHT_RECEIVER, MQCHT_REQUESTER,
                                    MQCHT_CLNTCONN, MQCHT_SVRCONN, MQCHT_CLUSRCVR, MQCHT_CLUSSDR};
constexpr size_t kIdField = 48;
constexpr size_t kSecurityLetters = 20;

// The next `width` bytes of the input, zero-filled past its end, in a
// buffer of exactly that size so that reading beyond the field is caught.
std::vector<char> Field(std::string_view& rest, size_t width) {
  std::vector<char> field(width, '\0');
  const size_t n = std::min(width, rest.size());
  std::memcpy(field.data(), rest.data(), n);
  rest.remove_prefix(n);
  return field;
}

void CheckExitData(const MQCXP& before, const MQCXP& after, const PLRDAT& area) {
  const size_t letters = before.ExitId == MQXT_CHANNEL_SEC_EXIT ? kSecurityLetters : size_t{MQ_EXIT_DATA_LENGTH};
  for (size_t i = 0; i < MQ_EXIT_DATA_LENGTH; ++i) {
    const char original = before.ExitData[i];
    const char expected =
        i < letters ? static_cast<char>(std::toupper(static_cast<unsigned char>(original))) : original;
    if (after.ExitData[i] != expected) std::abort();
  }
  // Untouched, or a chain (none, to a trusted certificate, to a root) and
  // how often it is embedded.
  const int trust = area.cert_options.trustLevel;
  const int frequency = area.cert_options.embedFreq;
  const bool untouched = trust == 0 && frequency == 0;
  if (!untouched && ((trust != 0 && trust != 0x10 && trust != 0x20) || frequency < 1 || frequency > 3)) std::abort();
}

// A partner name a check filled in: terminated within its field and the
// start of the signer's ID.
void CheckPartner(const char* partner, const std::vector<char>& signer) {
  const size_t length = strnlen(partner, kIdField);
  if (length == kIdField || length == 0 || std::memcmp(partner, signer.data(), length) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  MQCXP cxp{};
  cxp.ExitId = kExits[data[0] & 3];
  MQCD cd{};
  cd.ChannelType = kChannelTypes[(data[0] >> 2) & 7];
  // Agents pad the data with blanks.
  std::memset(cxp.ExitData, ' ', sizeof cxp.ExitData);
  const size_t given = std::min(sizeof cxp.ExitData, rest.size());
  std::memcpy(cxp.ExitData, rest.data(), given);
  rest.remove_prefix(given);
  const MQCXP before = cxp;
  auto area = std::make_unique<PLRDAT>();
  const int rc = guard::exits::ParseExitData(cxp, cd, *area);
  if (rc != guard::kOk && rc != guard::kInvalidParameters) std::abort();
  CheckExitData(before, cxp, *area);

  const std::vector<char> localId = Field(rest, kIdField);
  const std::vector<char> signer = Field(rest, kIdField);
  const std::vector<char> channel = Field(rest, MQ_CHANNEL_NAME_LENGTH);
  const std::vector<char> localQmgr = Field(rest, MQ_Q_MGR_NAME_LENGTH);
  guard::exits::ValidateRemoteChannelAuthID(localId.data(), signer.data());
  char partner[kIdField];
  std::memset(partner, 'x', sizeof partner);
  if (guard::exits::ValidateClusterStartID(signer.data(), channel.data(), partner) == guard::kOk) {
    CheckPartner(partner, signer);
  }
  std::memset(partner, 'x', sizeof partner);
  if (guard::exits::ValidateClusterUserID(signer.data(), channel.data(), localQmgr.data(), partner) == guard::kOk) {
    CheckPartner(partner, signer);
  }
  return 0;
}
