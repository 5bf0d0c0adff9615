#include "reader/command_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/local_failure.h"
#include "core/log.h"
#include "core/status.h"
#include "keystore/export_string.h"
#include "platform/mq/mqi.h"
#include "protect/trailer.h"
#include "core/wipe.h"

namespace guard::reader {
namespace {

constexpr size_t kTriggerMessageSize = sizeof(MQTMC2);
constexpr size_t kQmgrNameOffset = offsetof(MQTMC2, QMgrName);
constexpr size_t kMaxQmgrArgument = 47;
// Times a message may come back to the command queue (its put to the
// problem queue failed, or a reader ended while it held it) before it is
// no longer registered but set aside.
constexpr MQLONG kBackoutThreshold = 3;
static_assert(kTriggerMessageSize == 732 && kQmgrNameOffset == 684);

template <size_t N>
void SetName(MQCHAR (&field)[N], const char* name) {
  std::memset(field, 0, N);
  std::memcpy(field, name, strnlen(name, N));
}

std::string Trimmed(std::string text) {
  size_t end = text.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The connection and the open command queue of one run.
class CommandQueue {
 public:
  explicit CommandQueue(const std::string& qmgrName) : qmgrName_(qmgrName) {}
  ~CommandQueue() {
    MQLONG cc, reason;
    if (hobj_ != 0) MQCLOSE(hconn_, &hobj_, 0, &cc, &reason);
    if (connected_ && connReason_ != MQRC_ALREADY_CONNECTED) MQDISC(&hconn_, &cc, &reason);
  }

  int Open() {
    MQLONG cc = MQCC_OK;
    MQCONN(qmgrName_.c_str(), &hconn_, &cc, &connReason_);
    if (cc == MQCC_FAILED) {
      LogFormat("ChkCmd(%s): %s\n", qmgrName_.c_str(), ErrorMsg(connReason_));
      return connReason_;
    }
    connected_ = true;
    MQOD od = {MQOD_DEFAULT};
    SetName(od.ObjectName, kCommandQueue);
    MQLONG reason = MQRC_NONE;
    MQOPEN(hconn_, &od, MQOO_INPUT_AS_Q_DEF | MQOO_BROWSE | MQOO_FAIL_IF_QUIESCING, &hobj_, &cc, &reason);
    if (cc == MQCC_FAILED) {
      hobj_ = 0;
      LogFormat("ChkCmd(%s): %s\n", kCommandQueue, ErrorMsg(reason));
      return reason;
    }
    return kOk;
  }

  // Moves the browse cursor to the next message and learns its length.
  MQLONG BrowseNext(bool first, MQLONG& length) {
    ++browses_;
    MQMD md = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = (first ? MQGMO_BROWSE_FIRST : MQGMO_BROWSE_NEXT) | MQGMO_ACCEPT_TRUNCATED_MSG;
    return Get(md, gmo, 0, nullptr, length);
  }

  // The message under the cursor, left on the queue (`remove` false) or
  // taken off it.
  MQLONG ReadUnderCursor(bool remove, MQMD& md, std::vector<uint8_t>& buffer, MQLONG& length) {
    md = MQMD{MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = remove ? MQGMO_MSG_UNDER_CURSOR : MQGMO_BROWSE_MSG_UNDER_CURSOR;
    return Get(md, gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), length);
  }

  // Moves the message under the cursor to `queue`, with its descriptor: the
  // get and the put are one unit of work, so that the message is on one
  // queue or the other, never on neither nor both. A failed move leaves it
  // under the cursor, one more in its BackoutCount; MQ's reason.
  MQLONG MoveUnderCursor(const char* queue, std::vector<uint8_t>& buffer) {
    MQMD md = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = MQGMO_MSG_UNDER_CURSOR | MQGMO_SYNCPOINT;
    MQLONG length = 0;
    MQLONG reason = Get(md, gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), length);
    if (reason != MQRC_NONE) return reason;
    MQOD od = {MQOD_DEFAULT};
    SetName(od.ObjectName, queue);
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = MQPMO_FAIL_IF_QUIESCING | MQPMO_SYNCPOINT;
    MQLONG cc = MQCC_OK;
    MQPUT1(hconn_, &od, &md, &pmo, length, buffer.data(), &cc, &reason);
    if (cc != MQCC_FAILED) MQCMIT(hconn_, &cc, &reason);
    if (cc == MQCC_FAILED) {
      MQLONG ignored = 0;
      MQBACK(hconn_, &ignored, &ignored);
      return reason;
    }
    return MQRC_NONE;
  }

  // The queue manager's dead-letter queue, or empty when it has none.
  std::string DeadLetterQueue() {
    MQOD od = {MQOD_DEFAULT};
    od.ObjectType = MQOT_Q_MGR;
    MQHOBJ qmgr = MQHO_UNUSABLE_HOBJ;
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQOPEN(hconn_, &od, MQOO_INQUIRE, &qmgr, &cc, &reason);
    if (cc == MQCC_FAILED) return {};
    MQLONG selector = MQCA_DEAD_LETTER_Q_NAME;
    char name[MQ_Q_NAME_LENGTH] = {};
    MQINQ(hconn_, qmgr, 1, &selector, 0, nullptr, sizeof name, name, &cc, &reason);
    MQLONG ignored = 0;
    MQCLOSE(hconn_, &qmgr, MQCO_NONE, &ignored, &ignored);
    return cc == MQCC_FAILED ? std::string() : Trimmed(std::string(name, sizeof name));
  }

  int browses() const { return browses_; }

 private:
  MQLONG Get(MQMD& md, MQGMO& gmo, MQLONG size, void* buffer, MQLONG& length) {
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQGET(hconn_, hobj_, &md, &gmo, size, buffer, &length, &cc, &reason);
    return cc == MQCC_FAILED ? reason : MQRC_NONE;
  }

  std::string qmgrName_;
  MQHCONN hconn_ = 0;
  MQHOBJ hobj_ = 0;
  MQLONG connReason_ = MQRC_NONE;
  bool connected_ = false;
  int browses_ = 0;
};

// What reading does after a message.
enum class Next { kRead, kStop };

// A message that cannot be registered goes to the problem queue, and
// reading stops there. When the problem queue does not take it, it stays
// where it is, counted as backed out, and reading goes on behind it.
Next Divert(CommandQueue& queue, int status, std::vector<uint8_t>& buffer) {
  LogFormat("ChkCmd(%s) from Register...\n", ErrorMsg(status));
  LogFormat("ChkCmd(): Message being diverted to %s\n", kProblemQueue);
  if (MQLONG reason = queue.MoveUnderCursor(kProblemQueue, buffer); reason != MQRC_NONE) {
    LogFormat("ChkCmd():MQPUT1 failure. Reason Code = %ld\n", static_cast<long>(reason));
    LogFormat("ChkCmd(): Message left on %s; reading goes on\n", kCommandQueue);
    return Next::kRead;
  }
  return Next::kStop;
}

// A message backed out kBackoutThreshold times or more is not registered
// again: it goes to the dead-letter queue or, when that does not take it,
// stays where it is and reading passes it by, saying so the first time.
// Every attempt counts as a backout, so the count that reaches the
// threshold is seen once.
void SetAsideBackedOut(CommandQueue& queue, const MQMD& md, std::vector<uint8_t>& buffer) {
  const std::string dlq = queue.DeadLetterQueue();
  const MQLONG reason = queue.MoveUnderCursor(dlq.c_str(), buffer);
  if (reason == MQRC_NONE) {
    LogFormat("ChkCmd(): Message backed out %ld times moved to the dead-letter queue %s\n",
              static_cast<long>(md.BackoutCount), dlq.c_str());
  } else if (md.BackoutCount == kBackoutThreshold) {
    LogFormat("ChkCmd(): Message backed out %ld times left on %s and passed by from now on: %s\n",
              static_cast<long>(md.BackoutCount), kCommandQueue,
              dlq.empty() ? "no dead-letter queue" : ErrorMsg(reason));
  }
}

// Registers the message under the cursor, or sets it aside. A failure of
// this system's own (its key server, its database) stops reading and leaves
// the message where it is, for the next run.
Next ProcessMessage(CommandQueue& queue, MQLONG length, std::vector<uint8_t>& buffer, int& status) {
  if (buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
  MQMD md;
  MQLONG read = 0;
  if (MQLONG reason = queue.ReadUnderCursor(false, md, buffer, read); reason != MQRC_NONE) {
    LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
    status = reason;
    return Next::kStop;
  }
  if (md.BackoutCount >= kBackoutThreshold) {
    SetAsideBackedOut(queue, md, buffer);
    return Next::kRead;
  }
  int registered = RegisterFromMsg(kAnchorNode, buffer.data(), read);
  if (registered == kUserNotFound) registered = kImportAdminKeyFirst;
  if (registered != kOk) {
    if (status == kOk) status = registered;
    if (!IsLocalFailure(registered)) return Divert(queue, registered, buffer);
    LogFormat("ChkCmd(%s) from Register...: message left on %s\n", ErrorMsg(registered), kCommandQueue);
    return Next::kStop;
  }
  MQMD removed;
  if (MQLONG reason = queue.ReadUnderCursor(true, removed, buffer, read); reason != MQRC_NONE) {
    LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
    status = reason;
    return Next::kStop;
  }
  return Next::kRead;
}

}  // namespace

std::string QueueManagerOf(const char* argument) {
  if (argument == nullptr) return {};
  const size_t length = std::strlen(argument);
  if (length >= kTriggerMessageSize && std::strncmp(argument, "TMC ", 4) == 0) {
    return Trimmed(std::string(argument + kQmgrNameOffset, MQ_Q_MGR_NAME_LENGTH));
  }
  return std::string(argument, std::min(length, kMaxQmgrArgument));
}

int CheckCommandQueue(const std::string& qmgrName) {
  int status;
  int browses;
  {
    CommandQueue queue(qmgrName);
    if (status = queue.Open(); status != kOk) return status;
    std::vector<uint8_t> buffer;
    for (bool first = true;; first = false) {
      MQLONG length = 0;
      MQLONG reason = queue.BrowseNext(first, length);
      if (reason == MQRC_NO_MSG_AVAILABLE) break;
      if (reason != MQRC_NONE) {
        LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
        if (status == kOk) status = reason;
        break;
      }
      if (ProcessMessage(queue, length, buffer, status) == Next::kStop) break;
    }
    guard::SecureWipe(buffer.data(), buffer.size());
    browses = queue.browses();
  }
  LogFormat("\nChkCmd(): %d messages processed\n", browses - 1);
  return status;
}

}  // namespace guard::reader
