// Protected put and get through the embedded queue manager, with the users'
// keys on a real database server in a temporary directory.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/codepage.h"
#include "core/status.h"
#include "platform/mq/ccsid.h"
#include "plr_api.h"
#include "tests/api/api_users.h"
#include "tests/platform/mq/mq_fixture.h"

namespace {
// Set by a test to make the queue manager's CCSID unknown to the wrappers.
std::atomic<bool> failCcsidInquiry{false};
}  // namespace

// Stands in front of the queue manager's own inquiry, to which it forwards.
extern "C" MQLONG InqQmgrCCSID(MQHCONN hConn) {
  if (failCcsidInquiry) return -MQRC_HCONN_ERROR;
  using Inquiry = MQLONG (*)(MQHCONN);
  static const auto real = reinterpret_cast<Inquiry>(dlsym(RTLD_NEXT, "InqQmgrCCSID"));
  return real(hConn);
}

namespace guard {
namespace {

using mq::testing::Connected;
using testing::kRecipient;
using testing::kSigner;

constexpr char kQmgr[] = "QMAPI";
constexpr char kQueue[] = "APP.ORDERS";
constexpr char kFormat[] = "APPFMT  ";
const std::string kText = "Order <first secret> placed and <second secret> confirmed.";

template <size_t N>
void Fill(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

class PutGet : public mq::testing::MqTest {
 protected:
  static void SetUpTestSuite() { testing::StartApiUsers(); }
  static void TearDownTestSuite() { testing::StopApiUsers(); }
  void SetUp() override {
    MqTest::SetUp();
    failCcsidInquiry = false;
    CreateQmgr(kQmgr);
    DefineLocal(kQmgr, kQueue);
    DefineLocal(kQmgr, PLRS_PROBLEM_QUEUE);
    conn_ = std::make_unique<Connected>(kQmgr);
    ASSERT_EQ(conn_->reason(), MQRC_NONE);
    out_ = conn_->Open(kQueue, MQOO_OUTPUT);
    in_ = conn_->Open(kQueue, MQOO_INPUT_SHARED);
    ASSERT_EQ(S_MQCreateAPIContext(&context_), kOk);
  }
  void TearDown() override {
    failCcsidInquiry = false;
    EXPECT_EQ(S_MQDestroyAPIContext(&context_), kOk);
    conn_->Close(out_);
    conn_->Close(in_);
    conn_.reset();
    MqTest::TearDown();
  }

  static PLRS_ARGS Args(MQLONG request) {
    PLRS_ARGS args{};
    args.request_id = request;
    Fill(args.user_id, kSigner.id);
    Fill(args.passw, kSigner.password);
    Fill(args.dest_id, kRecipient.id);
    Fill(args.leftDelim, "<");
    Fill(args.rightDelim, ">");
    return args;
  }

  // S_MQPUT of the text; the completion code and reason.
  std::pair<MQLONG, MQLONG> Put(PLRS_ARGS& args, const std::string& text = kText) {
    MQMD md = {MQMD_DEFAULT};
    std::memcpy(md.Format, kFormat, 8);
    MQPMO pmo = {MQPMO_DEFAULT};
    MQLONG cc = -1, reason = -1;
    S_MQPUT(&args, conn_->h(), out_, &md, &pmo, static_cast<MQLONG>(text.size()),
            const_cast<char*>(text.data()), &cc, &reason);
    EXPECT_EQ(std::string(md.Format, 8), kFormat);  // the caller's descriptor as it was
    return {cc, reason};
  }

  struct Got {
    MQLONG cc = -1, reason = -1;
    std::string body;
    std::string format;
    MQLONG options = 0;
  };
  std::string Sealed();
  // S_MQGET as the recipient with this password.
  Got GetWith(const char* password, MQLONG options = MQGMO_NO_WAIT, MQHOBJ hobj = MQHO_UNUSABLE_HOBJ) {
    PLRS_ARGS get = Args(0);
    Fill(get.passw, password);
    return Get(get, options, hobj);
  }
  // The sealed message is on its queue alone, backed out so often, and the
  // problem queue is empty.
  void ExpectKept(const std::string& sealed, int backouts) {
    const std::vector<mq::Message> kept = Messages(kQmgr, kQueue);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::string(kept[0].body.begin(), kept[0].body.end()), sealed);
    EXPECT_EQ(kept[0].md.BackoutCount, backouts);
    EXPECT_TRUE(Bodies(kQmgr, PLRS_PROBLEM_QUEUE).empty());
  }

  Got Get(PLRS_ARGS& args, MQLONG options = MQGMO_NO_WAIT, MQHOBJ hobj = MQHO_UNUSABLE_HOBJ) {
    MQMD md = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = options;
    // Room for the trailer and the signature or wrapped key in front of it.
    std::vector<char> buffer(kText.size() + 512, 'x');
    MQLONG length = 0;
    Got got;
    S_MQGET(&args, conn_->h(), hobj != MQHO_UNUSABLE_HOBJ ? hobj : in_, &md, &gmo,
            static_cast<MQLONG>(buffer.size()), buffer.data(), &length, &got.cc, &got.reason);
    got.body.assign(buffer.data(), got.cc == MQCC_FAILED ? 0 : static_cast<size_t>(length));
    got.format.assign(md.Format, 8);
    got.options = gmo.Options;
    if (got.cc != MQCC_OK) got.body.assign(buffer.begin(), buffer.end());
    return got;
  }

  std::unique_ptr<Connected> conn_;
  MQHOBJ out_ = MQHO_UNUSABLE_HOBJ;
  MQHOBJ in_ = MQHO_UNUSABLE_HOBJ;
  PLR_APICONTEXT context_{};
};

TEST_F(PutGet, EveryRequestComesBackVerifiedWithItsFormatAndUser) {
  const std::vector<RANGE> ranges = {{6, 14, 0}, {32, 15, 0}};
  ASSERT_EQ(kText.substr(6, 14), "<first secret>");
  struct Case {
    MQLONG request;
    MQLONG trailers;  // 0: the one-trailer analysis
    bool offsets;
    const char* outerUser;
  } cases[] = {
      {PLRS_SIGN, 0, false, kSigner.id},
      {PLRS_ENCRYPT, 0, false, kRecipient.id},
      {PLRS_ENCRYPT_RANGES, 0, false, kRecipient.id},
      {PLRS_ENCRYPT_THEN_SIGN, 2, false, kSigner.id},
      {PLRS_SIGN_THEN_ENCRYPT, 2, false, kRecipient.id},
      {PLRS_ENCRYPT_RANGES_THEN_SIGN, 2, false, kSigner.id},
      {PLRS_SIGN_THEN_ENCRYPT_RANGES, 2, false, kRecipient.id},
      {PLRS_ENCRYPT_AT_OFFSETS, 1, true, kRecipient.id},
      {PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN, 2, true, kSigner.id},
      {PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS, 2, true, kRecipient.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::vector<RANGE> placed(ranges.size());
    PLRS_ARGS put = Args(c.request);
    if (c.offsets) {
      put.rangesIn = const_cast<RANGE*>(ranges.data());
      put.numRanges = static_cast<short>(ranges.size());
      put.rangesOut = placed.data();
    }
    const auto [cc, reason] = Put(put);
    ASSERT_EQ(cc, MQCC_OK) << reason << " " << S_MQErrorMsg(reason);

    PLRS_ARGS get = Args(0);
    Fill(get.user_id, kRecipient.id);
    Fill(get.passw, kRecipient.password);
    get.numTrailers = c.trailers;
    std::vector<RANGE> opened(ranges.size());
    if (c.offsets) {
      get.rangesIn = placed.data();
      get.numRanges = static_cast<short>(ranges.size());
      get.rangesOut = opened.data();
    }
    const Got got = Get(get);
    ASSERT_EQ(got.cc, MQCC_OK) << got.reason << " " << S_MQErrorMsg(got.reason);
    EXPECT_EQ(got.body, kText);
    EXPECT_EQ(got.format, c.trailers == 2 ? "        " : kFormat);
    EXPECT_STREQ(get.user_id, c.outerUser);
    if (c.offsets) {
      EXPECT_EQ(opened[1].offset, ranges[1].offset);
      EXPECT_EQ(opened[1].length, ranges[1].length);
    }
  }
  EXPECT_EQ(Depth(kQmgr, PLRS_PROBLEM_QUEUE), 0);
}

TEST_F(PutGet, TheQueueCarriesABlankFormatAndTheTrailerTheApplicationsFormat) {
  PLRS_ARGS put = Args(PLRS_SIGN);
  ASSERT_EQ(Put(put).first, MQCC_OK);
  std::string raw;
  MQLONG length = 0;
  MQMD md = {MQMD_DEFAULT};
  ASSERT_EQ(conn_->Get(in_, MQGMO_NO_WAIT, 4096, raw, length, &md), MQRC_NONE);
  EXPECT_EQ(std::string(md.Format, 8), "        ");
  TRAILER_INFO info{};
  PLR_GetTrailerInfo(raw.data(), length, &info);
  EXPECT_EQ(info.type, PLR_TRAILER_SIGNED);
  EXPECT_EQ(std::string(info.mdFormat, 8), kFormat);
}

TEST_F(PutGet, RefusedRequestsPutNothing) {
  PLRS_ARGS unknown = Args(300);
  EXPECT_EQ(Put(unknown), std::make_pair(MQLONG{MQCC_FAILED}, MQLONG{kInvalidRequest}));
  PLRS_ARGS empty = Args(PLRS_SIGN);
  EXPECT_EQ(Put(empty, ""), std::make_pair(MQLONG{MQCC_FAILED}, MQLONG{kInvalidParameters}));
  PLRS_ARGS wrongSigner = Args(PLRS_SIGN);
  Fill(wrongSigner.passw, "wrong");
  EXPECT_EQ(Put(wrongSigner).first, MQCC_FAILED);
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
}

TEST_F(PutGet, AMessageThatFailsItsAnalysisGoesToTheProblemQueueUnchanged) {
  PLRS_ARGS put = Args(PLRS_ENCRYPT);
  ASSERT_EQ(Put(put).first, MQCC_OK);
  const std::vector<std::string> sent = Bodies(kQmgr, kQueue);
  ASSERT_EQ(sent.size(), 1u);

  PLRS_ARGS get = Args(0);
  Fill(get.passw, "wrong");
  const Got got = Get(get);
  EXPECT_EQ(got.cc, MQCC_WARNING);
  EXPECT_NE(got.reason, MQRC_NONE);
  // The caller's buffer holds nothing of the message.
  EXPECT_EQ(got.body.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  EXPECT_EQ(Bodies(kQmgr, PLRS_PROBLEM_QUEUE), sent);
}

// A message sealed for the recipient, waiting on the queue; its bytes.
std::string PutGet::Sealed() {
  PLRS_ARGS put = Args(PLRS_ENCRYPT);
  EXPECT_EQ(Put(put).first, MQCC_OK);
  const std::vector<std::string> sent = Bodies(kQmgr, kQueue);
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? std::string() : sent.front();
}

// The get and its diversion are one: a problem queue that does not take the
// message leaves it on its queue, and the caller learns the check's status.
TEST_F(PutGet, AMessageTheProblemQueueDoesNotTakeStaysOnItsQueue) {
  struct Case {
    const char* problemQueue;
    bool defined;
    MQLONG maxDepth;
    MQLONG inhibitPut;
  } cases[] = {
      {"missing", false, 100, MQQA_PUT_ALLOWED},
      {"full", true, 0, MQQA_PUT_ALLOWED},
      {"put-inhibited", true, 100, MQQA_PUT_INHIBITED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problemQueue);
    {
      std::unique_ptr<mq::Store> store;
      ASSERT_EQ(mq::Store::Open(kQmgr, store), 0);
      const MQLONG deleted = store->DeleteQueue(PLRS_PROBLEM_QUEUE, true);
      ASSERT_TRUE(deleted == MQRC_NONE || deleted == MQRC_UNKNOWN_OBJECT_NAME) << deleted;
    }
    if (c.defined) {
      mq::QueueDef def;
      def.name = PLRS_PROBLEM_QUEUE;
      def.max_depth = c.maxDepth;
      def.inhibit_put = c.inhibitPut;
      DefineQueue(kQmgr, def);
    }
    const std::string sealed = Sealed();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const Got got = GetWith("wrong");
      EXPECT_EQ(got.cc, MQCC_FAILED);
      EXPECT_EQ(got.reason, kInvalidPassword);
      EXPECT_EQ(got.body.find_first_not_of('\0'), std::string::npos);
      ExpectKept(sealed, attempt);
    }
    EXPECT_EQ(GetWith(kRecipient.password).body, kText);
    EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  }
}

// Only a message that fails its own check is set aside: one this system
// could not check stays where it was, with the status that stopped it.
TEST_F(PutGet, ALocalFailureLeavesTheMessageOnItsQueue) {
  const std::string sealed = Sealed();
  Got withoutContext;
  std::thread([&] { withoutContext = GetWith(kRecipient.password); }).join();
  EXPECT_EQ(withoutContext.cc, MQCC_FAILED);
  EXPECT_EQ(withoutContext.reason, kNoThreadStorage);
  ExpectKept(sealed, 1);

  // With its key server gone (and none to be started through PATH), a
  // fresh context has no record to fall back on.
  const std::string path = std::getenv("PATH");
  testing::SharedApiSystem()->StopServer();
  setenv("PATH", "/usr/bin:/bin", 1);
  ASSERT_EQ(S_MQDestroyAPIContext(&context_), kOk);
  ASSERT_EQ(S_MQCreateAPIContext(&context_), kOk);
  const Got withoutServer = GetWith(kRecipient.password);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(withoutServer.cc, MQCC_FAILED);
  EXPECT_EQ(withoutServer.reason, kServerNotStarted);
  ExpectKept(sealed, 2);
  EXPECT_EQ(GetWith(kRecipient.password).body, kText);
}

// A browse reports a message that fails its check and leaves both queues as
// they were: only the get that takes it diverts it, once.
TEST_F(PutGet, ABrowseNeverDiverts) {
  const std::string sealed = Sealed();
  const MQHOBJ browse = conn_->Open(kQueue, MQOO_BROWSE);
  for (int browsed = 0; browsed < 2; ++browsed) {
    const Got got = GetWith("wrong", MQGMO_BROWSE_FIRST, browse);
    EXPECT_EQ(got.cc, MQCC_FAILED);
    EXPECT_EQ(got.reason, kInvalidPassword);
    EXPECT_EQ(got.body.find_first_not_of('\0'), std::string::npos);
    ExpectKept(sealed, 0);
  }
  EXPECT_EQ(GetWith("wrong").cc, MQCC_WARNING);
  EXPECT_EQ(Bodies(kQmgr, PLRS_PROBLEM_QUEUE), std::vector<std::string>{sealed});
  EXPECT_EQ(Depth(kQmgr, kQueue), 0);
  MQHOBJ closing = browse;
  conn_->Close(closing);
}

// Under the caller's own syncpoint the get and its diversion join the
// caller's unit of work: backing it out puts the message back, committing
// it leaves the message on the problem queue.
TEST_F(PutGet, UnderTheCallersSyncpointTheDiversionJoinsItsUnitOfWork) {
  const std::string sealed = Sealed();
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "backed out");
    const Got got = GetWith("wrong", MQGMO_SYNCPOINT);
    EXPECT_EQ(got.cc, MQCC_WARNING);
    EXPECT_EQ(got.reason, kInvalidPassword);
    EXPECT_EQ(got.options, MQGMO_SYNCPOINT);
    EXPECT_TRUE(Bodies(kQmgr, kQueue).empty());
    EXPECT_TRUE(Bodies(kQmgr, PLRS_PROBLEM_QUEUE).empty()) << "not before the caller commits";
    ASSERT_EQ(conn_->EndUnitOfWork(commit), MQRC_NONE);
  }
  EXPECT_TRUE(Bodies(kQmgr, kQueue).empty());
  EXPECT_EQ(Bodies(kQmgr, PLRS_PROBLEM_QUEUE), std::vector<std::string>{sealed});
}

TEST_F(PutGet, AnUnknownQueueManagerCcsidIsReported) {
  PLRS_ARGS put = Args(PLRS_SIGN);
  ASSERT_EQ(Put(put).first, MQCC_OK);

  failCcsidInquiry = true;
  PLRS_ARGS refused = Args(PLRS_SIGN);
  EXPECT_EQ(Put(refused), std::make_pair(MQLONG{MQCC_FAILED}, MQLONG{MQRC_HCONN_ERROR}));

  PLRS_ARGS get = Args(0);
  const Got got = Get(get, MQGMO_NO_WAIT | MQGMO_CONVERT);
  EXPECT_EQ(got.cc, MQCC_WARNING);
  EXPECT_EQ(got.reason, MQRC_NOT_CONVERTED);
  EXPECT_EQ(got.body.substr(0, kText.size()), kText);
  EXPECT_EQ(got.options, MQGMO_NO_WAIT | MQGMO_CONVERT);
  EXPECT_EQ(Depth(kQmgr, PLRS_PROBLEM_QUEUE), 0);
}

TEST_F(PutGet, ABufferTooShortLeavesTheMessageOnTheQueueEvenWhenTruncationIsAccepted) {
  PLRS_ARGS put = Args(PLRS_SIGN);
  ASSERT_EQ(Put(put).first, MQCC_OK);

  PLRS_ARGS get = Args(0);
  MQMD md = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  const MQLONG options = MQGMO_NO_WAIT | MQGMO_ACCEPT_TRUNCATED_MSG;
  gmo.Options = options;
  std::vector<char> small(kText.size() / 2);
  MQLONG length = 0, cc = -1, reason = -1;
  S_MQGET(&get, conn_->h(), in_, &md, &gmo, static_cast<MQLONG>(small.size()), small.data(), &length, &cc, &reason);
  EXPECT_NE(cc, MQCC_OK);
  EXPECT_EQ(reason, MQRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(gmo.Options, options);
  EXPECT_EQ(Depth(kQmgr, kQueue), 1);

  // A buffer that holds it gets it whole.
  PLRS_ARGS again = Args(0);
  const Got got = Get(again);
  EXPECT_EQ(got.cc, MQCC_OK);
  EXPECT_EQ(got.body, kText);
}

// The CCSID a trailer records: big-endian, 16 bytes into the trailer.
long TrailerCcsid(const std::vector<unsigned char>& msg) {
  constexpr size_t kTrailer = 208, kCcsidAt = 16;
  return static_cast<int32_t>(LoadBe32(msg.data() + msg.size() - kTrailer + kCcsidAt));
}

// A message signed through the interface, as an application would after the
// wrappers returned.
std::vector<unsigned char> SignedByApi() {
  std::vector<unsigned char> out(kText.size() + 4096);
  PLRLONG len = static_cast<PLRLONG>(out.size());
  EXPECT_EQ(PLR_Sign(kSigner.id, kSigner.password, kText.data(), static_cast<PLRLONG>(kText.size()), out.data(),
                     &len),
            kOk);
  out.resize(static_cast<size_t>(len));
  return out;
}

TEST_F(PutGet, TheWrappersLeaveTheThreadsLocalCcsidAsTheyFoundIt) {
  struct Call {
    const char* name;
    bool queued;  // a protected message waits on the queue first
    std::function<void()> run;
  };
  // In order: the get takes the message of the put.
  const Call calls[] = {
      {"put", false, [&] { PLRS_ARGS a = Args(PLRS_SIGN); EXPECT_EQ(Put(a).first, MQCC_OK); }},
      {"refused put", false,
       [&] {
         PLRS_ARGS a = Args(PLRS_SIGN);
         Fill(a.passw, "wrong");
         EXPECT_EQ(Put(a).first, MQCC_FAILED);
       }},
      {"unknown request", false, [&] { PLRS_ARGS a = Args(300); EXPECT_EQ(Put(a).first, MQCC_FAILED); }},
      {"get", false, [&] { PLRS_ARGS a = Args(0); EXPECT_EQ(Get(a).cc, MQCC_OK); }},
      {"converting get", true, [&] { PLRS_ARGS a = Args(0); Get(a, MQGMO_CONVERT); }},
      {"get from an empty queue", false,
       [&] { PLRS_ARGS a = Args(0); EXPECT_EQ(Get(a).reason, MQRC_NO_MSG_AVAILABLE); }},
  };
  // The thread's own value before the calls: none (0), or one of its own.
  for (const long own : {0L, 37L}) {
    if (own != 0) setThreadLocalCCSID(own);
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + (own != 0 ? ", own CCSID" : ", no own CCSID"));
      if (call.queued) {
        PLRS_ARGS a = Args(PLRS_SIGN);
        ASSERT_EQ(Put(a).first, MQCC_OK);
      }
      PLR_SetLocalCCSID(500);
      call.run();
      EXPECT_EQ(getLocalCCSID(), own != 0 ? own : 500);
      // The process-wide setting still reaches this thread's trailers.
      PLR_SetLocalCCSID(1208);
      EXPECT_EQ(TrailerCcsid(SignedByApi()), own != 0 ? own : 1208);
    }
    clearThreadLocalCCSID();
  }
  PLR_SetLocalCCSID(0);
}

}  // namespace
}  // namespace guard
