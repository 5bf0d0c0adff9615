/*
 * Calls exit entry points directly against one shared channel definition and builds or takes apart
 * the messages they work on. An exit is registered with Add and then driven through Call, which
 * lends it a copy of the data and replaces the caller's data with whichever buffer the exit chose.
 * Parameter blocks and exit buffers persist between calls, and the destructor terminates and frees
 * what is left. The control record is read from the tail of the definition's security user data,
 * where the exits share it.
 */
#include "tests/exits/channel_end.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace guard::testing {
namespace {

void SetText(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(text.size(), width));
}

// Takes the width from the array type, so it works only on real array members, not on pointers.
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  SetText(field, N, text);
}

constexpr size_t kControlOffset = 20;

}  // namespace

ChannelEnd::ChannelEnd(const std::string& channel, MQLONG type, const std::string& qmgr) {
  SetText(cd_.ChannelName, channel);
  cd_.Version = MQCD_CURRENT_VERSION;
  cd_.ChannelType = type;
  SetText(cd_.QMgrName, qmgr);
  SetText(cd_.SecurityUserData, "");
  SetText(cd_.MCAUserIdentifier, "");
  cd_.PutAuthority = MQPA_DEFAULT;
}

// Termination comes before the free because the exit is still handed its buffer in that call. The
// buffer must come from malloc or be null.
ChannelEnd::~ChannelEnd() {
  for (Exit& exit : exits_) {
    if (exit.started) Call(exit, MQXR_TERM);
    std::free(exit.buffer);
  }
}

// Runs nothing yet: the caller still has to make the MQXR_INIT call. The reference stays valid
// when more exits are added, because list elements do not move.
ChannelEnd::Exit& ChannelEnd::Add(MQ_CHANNEL_EXIT* entry, MQLONG exitId, const std::string& exitData) {
  Exit& exit = exits_.emplace_back();
  exit.entry = entry;
  std::memcpy(exit.cxp.StrucId, "CXP ", 4);
  exit.cxp.Version = MQCXP_CURRENT_VERSION;
  exit.cxp.ExitId = exitId;
  SetText(exit.cxp.ExitData, exitData);
  exit.cxp.HeaderLength = exitId == MQXT_CHANNEL_MSG_EXIT ? 428 : 0;
  exit.cxp.MaxSegmentLength = 32768;
  return exit;
}

MQLONG ChannelEnd::Call(Exit& exit, MQLONG reason, std::vector<uint8_t>& data) {
  std::vector<uint8_t> agent(data);
  // Gives the exit a real address even for an empty message; the length passed is still 0.
  if (agent.empty()) agent.resize(1);
  MQLONG length = static_cast<MQLONG>(data.size());
  MQLONG agentLength = static_cast<MQLONG>(data.size());
  // The block keeps its values between calls, so the answers are reset here, or an earlier
  // response could be taken for this one.
  exit.cxp.ExitReason = reason;
  exit.cxp.ExitResponse = MQXCC_OK;
  exit.cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
  exit.entry(&exit.cxp, &cd_, &length, &agentLength, agent.data(), &exit.bufferLength, &exit.buffer);
  // Set whatever the exit answered, so an exit that refused to start is still terminated by the
  // destructor.
  if (reason == MQXR_INIT) exit.started = true;
  if (reason == MQXR_TERM) exit.started = false;
  const bool fromExit = (exit.cxp.ExitResponse2 & MQXR2_USE_EXIT_BUFFER) != 0;
  const auto* out = fromExit ? static_cast<const uint8_t*>(exit.buffer) : agent.data();
  data.assign(out, out + length);
  return exit.cxp.ExitResponse;
}

PPLRDAT ChannelEnd::Area() const {
  const char* control = cd_.SecurityUserData + kControlOffset;
  if (std::memcmp(control, "PLRE", 4) != 0) return nullptr;
  PPLRDAT area = nullptr;
  // Copied bytewise because the pointer sits in a character array with no promise of alignment.
  // The caller does not own the area.
  std::memcpy(&area, control + 4, sizeof area);
  return area;
}

std::string ChannelEnd::ControlRecord() const {
  // The explicit length keeps NUL bytes, so a cleared record compares as twelve of them.
  return std::string(cd_.SecurityUserData + kControlOffset, 12);
}

std::vector<uint8_t> TransmissionMessage(const std::string& body, const char* format, MQLONG report,
                                         const std::string& queue, const std::string& qmgr) {
  MQXQH xqh{};
  std::memcpy(xqh.StrucId, "XQH ", 4);
  xqh.Version = MQXQH_VERSION_1;
  SetText(xqh.RemoteQName, queue);
  SetText(xqh.RemoteQMgrName, qmgr);
  MQMD1& md = xqh.MsgDesc;
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = MQMD_VERSION_1;
  md.Report = report;
  md.Persistence = MQPER_PERSISTENT;
  // Copies the whole field width, so `format` must be a padded constant such as MQFMT_STRING, not
  // a shorter string.
  std::memcpy(md.Format, format, sizeof md.Format);
  SetText(md.UserIdentifier, "appuser");
  std::vector<uint8_t> message(sizeof xqh + body.size());
  std::memcpy(message.data(), &xqh, sizeof xqh);  // the header in this machine's own layout, as MQ keeps it
  std::memcpy(message.data() + sizeof xqh, body.data(), body.size());
  return message;
}

MQXQH HeaderOf(const std::vector<uint8_t>& message) {
  MQXQH xqh{};
  // A message shorter than the header leaves the remaining fields zero.
  std::memcpy(&xqh, message.data(), std::min(message.size(), sizeof xqh));
  return xqh;
}

std::string BodyOf(const std::vector<uint8_t>& message) {
  return message.size() <= sizeof(MQXQH) ? std::string()
                                         : std::string(message.begin() + sizeof(MQXQH), message.end());
}

std::string Field(const char* field, size_t width) {
  // Ends at the first NUL or at `width`, so an unterminated field is not overrun; an all-blank
  // field gives an empty string.
  std::string text(field, strnlen(field, width));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace guard::testing
