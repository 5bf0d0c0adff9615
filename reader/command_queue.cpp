#include "reader/command_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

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
static_assert(kTriggerMessageSize == 732 && kQmgrNameOffset == 684);

template <size_t N>
void SetName(MQCHAR (&field)[N], const char* name) {
  std::memset(field, 0, N);
  std::strncpy(field, name, N);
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

  // Puts a copy of the message, with its descriptor, on the problem queue.
  MQLONG PutToProblemQueue(MQMD& md, std::vector<uint8_t>& buffer, MQLONG length) {
    MQOD od = {MQOD_DEFAULT};
    SetName(od.ObjectName, kProblemQueue);
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = MQPMO_FAIL_IF_QUIESCING;
    MQLONG cc = MQCC_OK, reason = MQRC_NONE;
    MQPUT1(hconn_, &od, &md, &pmo, length, buffer.data(), &cc, &reason);
    return cc == MQCC_FAILED ? reason : MQRC_NONE;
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

// A message that cannot be registered goes to the problem queue before it
// leaves the command queue, so that it is never lost: when the put fails it
// stays where it is.
void Divert(CommandQueue& queue, int status, MQMD& md, std::vector<uint8_t>& buffer, MQLONG length) {
  LogFormat("ChkCmd(%s) from Register...\n", ErrorMsg(status));
  LogFormat("ChkCmd(): Message being diverted to %s\n", kProblemQueue);
  if (MQLONG reason = queue.PutToProblemQueue(md, buffer, length); reason != MQRC_NONE) {
    LogFormat("ChkCmd():MQPUT1 failure. Reason Code = %ld\n", static_cast<long>(reason));
    return;
  }
  MQMD removed;
  MQLONG ignored = 0;
  if (MQLONG reason = queue.ReadUnderCursor(true, removed, buffer, ignored); reason != MQRC_NONE) {
    LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
  }
}

// Registers the message under the cursor; 0 once it is off the queue.
int ProcessMessage(CommandQueue& queue, MQLONG length, std::vector<uint8_t>& buffer) {
  if (buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
  MQMD md;
  MQLONG read = 0;
  if (MQLONG reason = queue.ReadUnderCursor(false, md, buffer, read); reason != MQRC_NONE) {
    LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
    return reason;
  }
  int status = RegisterFromMsg(kAnchorNode, buffer.data(), read);
  if (status == kUserNotFound) status = kImportAdminKeyFirst;
  if (status != kOk) {
    Divert(queue, status, md, buffer, read);
    return status;
  }
  MQMD removed;
  if (MQLONG reason = queue.ReadUnderCursor(true, removed, buffer, read); reason != MQRC_NONE) {
    LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
    return reason;
  }
  return kOk;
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
    for (bool first = true; status == kOk; first = false) {
      MQLONG length = 0;
      MQLONG reason = queue.BrowseNext(first, length);
      if (reason == MQRC_NO_MSG_AVAILABLE) break;
      if (reason != MQRC_NONE) {
        LogFormat("ChkCmd(MQGET): %s\n", ErrorMsg(reason));
        status = reason;
        break;
      }
      status = ProcessMessage(queue, length, buffer);
    }
    guard::SecureWipe(buffer.data(), buffer.size());
    browses = queue.browses();
  }
  LogFormat("\nChkCmd(): %d messages processed\n", browses - 1);
  return status;
}

}  // namespace guard::reader
