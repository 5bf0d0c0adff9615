#include "platform/mq/server_connection.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/mq/client_protocol.h"
#include "platform/mq/connection.h"
#include "platform/mq/names.h"

namespace guard::mq {
namespace {

// A client's get waits in slices, so that a client that went away, or an
// agent told to stop, ends the wait.
constexpr MQLONG kWaitSliceMs = 200;
// Room beside a message in the largest request: an inquiry's arrays, or a
// put's descriptors.
constexpr size_t kRequestOverhead = 16 * 1024;

// A pointer for an array the client gave, also an empty one; null for one
// it did not.
template <typename T>
T* Pointer(std::optional<std::vector<T>>& v) {
  static T empty{};
  if (!v) return nullptr;
  return v->empty() ? &empty : v->data();
}

template <typename T>
T* Pointer(std::optional<T>& v) {
  return v ? &*v : nullptr;
}

// The user the client's messages carry: the MCA user, as the security exit
// may have set it during the exchange (the long form when there is one).
std::string McaUser(const MQCD& cd) {
  if (cd.Version >= MQCD_VERSION_6 && cd.LongMCAUserIdLength > 0 && cd.LongMCAUserIdPtr != nullptr) {
    return FieldText(static_cast<const char*>(cd.LongMCAUserIdPtr), static_cast<size_t>(cd.LongMCAUserIdLength));
  }
  return FieldText(cd.MCAUserIdentifier);
}

class ClientService {
 public:
  ClientService(ChannelSession& session, std::string qmgr, const std::atomic<bool>& stop)
      : session_(session), qmgr_(std::move(qmgr)), stop_(stop) {}
  ~ClientService() { Disconnect(); }

  bool Run(size_t& messages) {
    for (;;) {
      uint8_t type = 0;
      std::vector<uint8_t> request;
      auto got = session_.ReceiveSegments(type, request, RequestLimit());
      if (got != ChannelSession::Got::kData) {
        messages = messages_;
        return got == ChannelSession::Got::kClosed;
      }
      // A get the client did not confirm before its next call went unseen.
      if (type != kCallConfirm && Connected()) SettleHeld(hconn_, false);
      std::vector<uint8_t> reply;
      switch (Serve(type, request, reply)) {
        case Served::kReply:
          if (!session_.SendSegments(type | kReplyBit, reply)) return false;
          break;
        case Served::kQuiet:
          break;
        case Served::kMalformed:
          return session_.Fail("a malformed or unexpected request arrived");
        case Served::kGone:
          messages = messages_;
          return session_.Fail("a waiting get ended: the client went away or the agent stops", false);
      }
    }
  }

 private:
  enum class Served { kReply, kQuiet, kMalformed, kGone };

  bool Connected() const { return hconn_ != MQHC_UNUSABLE_HCONN; }

  size_t RequestLimit() const {
    return static_cast<size_t>(std::max<MQLONG>(session_.def().max_msg_length, 0)) + kRequestOverhead;
  }

  // A client that went without MQDISC leaves nothing half done: its unit
  // of work is backed out, and so is a message it had not confirmed.
  void Disconnect() {
    if (!Connected()) return;
    MQLONG cc, reason;
    MQBACK(hconn_, &cc, &reason);
    MQDISC(&hconn_, &cc, &reason);
    hconn_ = MQHC_UNUSABLE_HCONN;
  }

  Served Serve(uint8_t type, Bytes request, std::vector<uint8_t>& reply) {
    if (type == kCallConnect) return Connected() || !request.empty() ? Served::kMalformed : Connect(reply);
    if (!Connected()) return Served::kMalformed;
    switch (type) {
      case kCallDisconnect:
        return request.empty() ? DisconnectCall(reply) : Served::kMalformed;
      case kCallConfirm:
        if (!request.empty()) return Served::kMalformed;
        if (Holding(hconn_) && SettleHeld(hconn_, true) == MQRC_NONE) ++messages_;
        return Served::kQuiet;
      case kCallOpen:
        return Call<OpenRequest>(request, reply, [&](OpenRequest& r) { return Open(r); });
      case kCallClose:
        return Call<CloseRequest>(request, reply, [&](CloseRequest& r) { return Close(r); });
      case kCallGet:
        return Get(request, reply);
      case kCallPut:
      case kCallPut1:
        return Call<PutRequest>(request, reply, [&](PutRequest& r) { return Put(type == kCallPut1, r); });
      case kCallInquire:
        return Call<InquireRequest>(request, reply, [&](InquireRequest& r) { return Inquire(r); });
      case kCallCommit:
      case kCallBackout:
        return request.empty() ? SettleUnitOfWork(type == kCallCommit, reply) : Served::kMalformed;
      default:
        return Served::kMalformed;
    }
  }

  template <typename Request, typename Perform>
  Served Call(Bytes bytes, std::vector<uint8_t>& reply, Perform perform) {
    Request request;
    if (!Decode(bytes, request)) return Served::kMalformed;
    reply = Encode(perform(request));
    return Served::kReply;
  }

  Served Connect(std::vector<uint8_t>& reply) {
    ConnectReply r;
    r.outcome.reason = ConnectForClient(qmgr_, McaUser(session_.cd()), hconn_);
    r.outcome.cc = CompletionFor(r.outcome.reason);
    if (r.outcome.reason != MQRC_NONE) hconn_ = MQHC_UNUSABLE_HCONN;
    r.qmgr = qmgr_;
    reply = Encode(r);
    return Served::kReply;
  }

  Served DisconnectCall(std::vector<uint8_t>& reply) {
    Outcome r;
    MQDISC(&hconn_, &r.cc, &r.reason);
    hconn_ = MQHC_UNUSABLE_HCONN;
    reply = Encode(r);
    return Served::kReply;
  }

  Served SettleUnitOfWork(bool commit, std::vector<uint8_t>& reply) {
    Outcome r;
    (commit ? MQCMIT : MQBACK)(hconn_, &r.cc, &r.reason);
    reply = Encode(r);
    return Served::kReply;
  }

  HandleReply Open(OpenRequest& r) {
    HandleReply out;
    MQOPEN(hconn_, Pointer(r.od), r.options, r.hobj_given ? &out.hobj : nullptr, &out.outcome.cc,
           &out.outcome.reason);
    return out;
  }

  HandleReply Close(CloseRequest& r) {
    HandleReply out;
    MQCLOSE(hconn_, Pointer(r.hobj), r.options, &out.outcome.cc, &out.outcome.reason);
    out.hobj = r.hobj.value_or(MQHO_UNUSABLE_HOBJ);
    return out;
  }

  PutReply Put(bool single, PutRequest& r) {
    PutReply out;
    if (single) {
      MQPUT1(hconn_, Pointer(r.od), Pointer(r.md), Pointer(r.pmo), r.buffer_length, Pointer(r.data),
             &out.outcome.cc, &out.outcome.reason);
    } else {
      MQPUT(hconn_, r.hobj, Pointer(r.md), Pointer(r.pmo), r.buffer_length, Pointer(r.data), &out.outcome.cc,
            &out.outcome.reason);
    }
    if (out.outcome.cc != MQCC_FAILED) ++messages_;
    out.md = r.md.value_or(MQMD{MQMD_DEFAULT});
    out.pmo = r.pmo.value_or(MQPMO{MQPMO_DEFAULT});
    return out;
  }

  // The counts given to the call never reach past the arrays that came.
  InquireReply Inquire(InquireRequest& r) {
    InquireReply out;
    const MQLONG int_count = r.ints ? std::min(r.int_count, static_cast<MQLONG>(r.ints->size())) : r.int_count;
    const MQLONG char_length =
        r.chars ? std::min(r.char_length, static_cast<MQLONG>(r.chars->size())) : r.char_length;
    MQINQ(hconn_, r.hobj, r.selector_count, Pointer(r.selectors), int_count, Pointer(r.ints), char_length,
          reinterpret_cast<char*>(Pointer(r.chars)), &out.outcome.cc, &out.outcome.reason);
    out.ints = r.ints.value_or(std::vector<MQLONG>{});
    out.chars = r.chars.value_or(std::vector<uint8_t>{});
    return out;
  }

  Served Get(Bytes bytes, std::vector<uint8_t>& reply) {
    GetRequest r;
    if (!Decode(bytes, r)) return Served::kMalformed;
    GetReply out;
    uint8_t buffer_stand_in = 0;
    auto once = [&] {
      RunCall(&out.outcome.cc, &out.outcome.reason, [&] {
        return GetThrough(hconn_, r.hobj, Pointer(r.md), Pointer(r.gmo), r.buffer_length,
                          r.buffer_given ? &buffer_stand_in : nullptr, Pointer(r.data_length),
                          [&](size_t n) {
                            out.data.resize(n);
                            return out.data.data();
                          });
      });
      return out.outcome.reason;
    };
    if (!WaitInSlices(Pointer(r.gmo), once)) return Served::kGone;
    out.md = r.md.value_or(MQMD{MQMD_DEFAULT});
    out.gmo = r.gmo.value_or(MQGMO{MQGMO_DEFAULT});
    out.data_length = r.data_length.value_or(0);
    out.held = Holding(hconn_);
    reply = Encode(out);
    return Served::kReply;
  }

  // Runs a get whose wait may be long as gets of at most one slice each,
  // until one ends otherwise than for want of a message or the caller's
  // wait is over; the caller's wait interval is as it was afterwards. False
  // when the client went away or the agent stops.
  template <typename Once>
  bool WaitInSlices(MQGMO* gmo, Once once) {
    const MQLONG wait = gmo != nullptr ? gmo->WaitInterval : 0;
    const bool unlimited = wait == MQWI_UNLIMITED;
    if (gmo == nullptr || (gmo->Options & MQGMO_WAIT) == 0 || (!unlimited && wait <= kWaitSliceMs)) {
      once();
      return true;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<MQLONG>(wait, 0));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      gmo->WaitInterval = unlimited ? kWaitSliceMs : static_cast<MQLONG>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
      MQLONG reason = once();
      gmo->WaitInterval = wait;
      if (reason != MQRC_NO_MSG_AVAILABLE || (!unlimited && Clock::now() >= deadline)) return true;
      if (stop_.load() || session_.link().PeerGone()) return false;
    }
  }

  ChannelSession& session_;
  std::string qmgr_;
  const std::atomic<bool>& stop_;
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  size_t messages_ = 0;
};

}  // namespace

bool ServeClient(ChannelSession& session, const std::string& qmgr, const std::atomic<bool>& stop, size_t& messages) {
  return ClientService(session, qmgr, stop).Run(messages);
}

}  // namespace guard::mq
