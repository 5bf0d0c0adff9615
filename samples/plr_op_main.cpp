// plr_op: protects a message file with one of the put requests of S_MQPUT and
// puts it on a queue, or gets protected messages with S_MQGET and saves the
// plain messages into a file. A get of two or more trailers removes them one
// at a time and names each, so that a signature sealed under an envelope
// names its signer.
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/banner.h"
#include "core/codepage.h"
#include "core/log.h"
#include "core/program_options.h"
#include "core/wipe.h"
#include "core/wiped.h"
#include "platform/mq/ccsid.h"
#include "plr_api.h"
#include "samples/exit_status.h"
#include "samples/message_file.h"
#include "samples/prompts.h"
#include "samples/queue_session.h"
#include "samples/sample_args.h"
#include "samples/trailer_report.h"
#include "platform/uncaught.h"

namespace guard::samples {
namespace {

constexpr MQLONG kGetWaitMs = 5000;
constexpr int kRetryStatus = 1030;  // output buffer too small; the length needed is returned

struct Run {
  // Holds the user's password: wiped when the run ends.
  Wiped<PLRS_ARGS> args;
  char queue[kObjectNameSize] = {};
  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  char qmgr[kObjectNameSize] = {};
  char fileName[kFileNameSize] = {};
  std::vector<unsigned char> message;
  RANGE rangesIn[kMaxRanges] = {};
  RANGE rangesOut[kMaxRanges] = {};
  PLRLONG count = 1;
  PLRLONG bufSize = 0;
  int action = 0;

  bool IsGet() const { return action == kGet; }
};

struct Request {
  MQLONG id;
  bool delimited;
};

// The S_MQPUT request of each put action; 0 where the action has none.
Request RequestOf(int action) {
  switch (action) {
    case kEncrypt: return {PLRS_ENCRYPT, false};
    case kEncryptParts: return {PLRS_ENCRYPT_RANGES, true};
    case kSign: return {PLRS_SIGN, false};
    case kGet: return {kGet, false};
    case kEncryptThenSign: return {PLRS_ENCRYPT_THEN_SIGN, false};
    case kEncryptPartsThenSign: return {PLRS_ENCRYPT_RANGES_THEN_SIGN, true};
    case kSignThenEncrypt: return {PLRS_SIGN_THEN_ENCRYPT, false};
    case kSignThenEncryptParts: return {PLRS_SIGN_THEN_ENCRYPT_RANGES, true};
    case kEncryptAtOffsets: return {PLRS_ENCRYPT_AT_OFFSETS, false};
    case kEncryptAtOffsetsThenSign: return {PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN, false};
    case kSignThenEncryptAtOffsets: return {PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS, false};
    default: return {0, false};
  }
}

// Parses, prompts and provides the message or the receive buffer; 0 or failure.
int GetArgs(int argc, char** argv, Run& run) {
  run.args->rangesIn = run.rangesIn;
  const int parsed = GetPLR_PUTArgs(argc, argv, &run.action, run.fileName, run.queue, &run.count, run.qmgr,
                                    run.args->user_id, run.args->passw, &run.bufSize, run.args->dest_id,
                                    &run.args->numTrailers, run.rangesIn, &run.args->numRanges);
  if (parsed != 0) {
    if (argc > 1) LogFormat("\nGetPLR_PUTArgs Failed (%s)", S_MQErrorMsg(parsed));
    return parsed;
  }
  const Request request = RequestOf(run.action);
  if (request.id == 0) {
    LogFormat("\nInvalid request: <%d>", run.action);
    return -1;
  }
  run.args->request_id = request.id;
  if (int rc = PromptIds(run.action, run.args->user_id, run.args->passw, run.args->dest_id); rc != 0) return rc;
  if (request.delimited) {
    std::strcpy(run.args->leftDelim, "<");
    std::strcpy(run.args->rightDelim, ">");
  }
  DescribeRequest(run.action, run.fileName, run.args->user_id, run.args->dest_id, Wording::kLowerCase);
  if (!run.IsGet()) return ReadData(run.fileName, run.message);
  try {
    run.message.assign(static_cast<size_t>(run.bufSize), 0);
  } catch (const std::bad_alloc&) {
    LogFormat("\nFailed to allocate %ld bytes", static_cast<long>(run.bufSize));
    return -1;
  }
  return 0;
}

MQLONG Length(const std::vector<unsigned char>& bytes) { return static_cast<MQLONG>(bytes.size()); }

// One put; gives the completion code.
MQLONG PutOne(Run& run, MQHCONN hconn, MQHOBJ hobj, int number) {
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  LogFormat("\nS_MQPUT(message %d)", number);
  std::memcpy(run.md.Format, MQFMT_STRING, sizeof run.md.Format);
  S_MQPUT(run.args.get(), hconn, hobj, &run.md, &run.pmo, Length(run.message), run.message.data(), &cc, &reason);
  if (reason != MQRC_NONE) LogFormat("\nS_MQPUT Failed (%s)", S_MQErrorMsg(reason));
  return cc;
}

// S_MQGET names the user of the outermost trailer only: for a message signed
// then sealed, the recipient. A get of two or more whole-message trailers
// therefore lets S_MQGET remove the outermost and removes the others here,
// naming each before it is removed.
bool RemovesOneByOne(const PLRS_ARGS& request) { return request.numTrailers > 1 && request.numRanges <= 0; }

// Bytes that held an opened message, wiped when they go.
struct WorkBuffer {
  explicit WorkBuffer(size_t size) : bytes(size) {}
  ~WorkBuffer() { SecureWipe(bytes.data(), bytes.size()); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  std::vector<unsigned char> bytes;
};

// Trailers that hide the body they end.
bool HidesBody(int type) {
  return type == PLR_TRAILER_ENVELOPE || type == PLR_TRAILER_RANGES || type == PLR_TRAILER_RECIPIENTS;
}

// A message whose inner trailer failed its check has left its queue and must
// not be lost; nor may the text its envelope hid lie open on the problem
// queue. Unless its outermost trailer still hides its body, it is sealed again
// for the user who got it before it is kept.
void KeepPartlyOpened(Run& run, const PLRS_ARGS& request, MQHCONN hconn, MQLONG length, const TRAILER_INFO& inner) {
  if (HidesBody(inner.type)) {
    KeepUnanalysed(hconn, run.queue, run.md, run.message.data(), length);
    return;
  }
  PLRLONG sealedLength = 0;
  int rc = PLR_Encrypt(request.user_id, run.message.data(), length, nullptr, &sealedLength, nullptr, nullptr);
  std::vector<unsigned char> sealed;
  if (rc == kRetryStatus) {
    sealed.resize(static_cast<size_t>(sealedLength));
    rc = PLR_Encrypt(request.user_id, run.message.data(), length, sealed.data(), &sealedLength, nullptr, nullptr);
  }
  if (rc != 0) {
    LogFormat("\nMessage not kept: sealing it again for <%.48s> failed (%s)", request.user_id, PLR_ErrorMsg(rc));
    return;
  }
  LogFormat("\nMessage sealed again for <%.48s>", request.user_id);
  KeepUnanalysed(hconn, run.queue, run.md, sealed.data(), sealedLength);
}

// Removes the trailers S_MQGET left, up to the number asked, each named
// before it is removed, with the queue manager's CCSID as S_MQGET uses it.
// False when one fails: the message is then kept, not saved.
bool RemoveInnerTrailers(Run& run, const PLRS_ARGS& request, MQHCONN hconn, MQLONG& length) {
  ThreadLocalCCSIDScope ccsidScope;
  const MQLONG ccsid = InqQmgrCCSID(hconn);
  ccsidScope.Set(ccsid > 0 ? ccsid : 0);
  WorkBuffer work(run.message.size());
  for (PLRLONG removed = 1; removed < request.numTrailers; ++removed) {
    TRAILER_INFO info{};
    PLR_GetTrailerInfo(run.message.data(), length, &info);
    if (info.type == PLR_TRAILER_NONE) break;
    ReportTrailer(info);
    PLRLONG outLength = Length(work.bytes);
    PLRLONG one = 1;
    const int rc =
        PLR_AnalyzeAll(request.user_id, request.passw, run.message.data(), length, work.bytes.data(), &outLength, &one);
    if (rc != 0) {
      LogFormat("\nPLR_AnalyzeAll error (%s)", PLR_ErrorMsg(rc));
      KeepPartlyOpened(run, request, hconn, length, info);
      SecureWipe(run.message.data(), run.message.size());
      return false;
    }
    std::swap(run.message, work.bytes);
    length = outLength;
  }
  return true;
}

// One get into the receive buffer, saved on success; gives the completion
// code. `saved` counts the records written in this run.
MQLONG GetOne(Run& run, const PLRS_ARGS& request, MQHCONN hconn, MQHOBJ hobj, int number, int& saved) {
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQLONG length = 0;
  run.gmo.Options = MQGMO_WAIT | MQGMO_CONVERT;
  run.gmo.WaitInterval = kGetWaitMs;
  *run.args = request;
  const bool oneByOne = RemovesOneByOne(request);
  if (oneByOne) run.args->numTrailers = 1;
  std::memset(run.md.MsgId, 0, sizeof run.md.MsgId);
  std::memset(run.md.CorrelId, 0, sizeof run.md.CorrelId);
  S_MQGET(run.args.get(), hconn, hobj, &run.md, &run.gmo, Length(run.message), run.message.data(), &length, &cc,
          &reason);
  if (reason == MQRC_NONE) {
    LogFormat("\nMessage was signed by or encrypted for %.48s\n", run.args->user_id);
    if (oneByOne && !RemoveInnerTrailers(run, request, hconn, length)) return cc;
    if (SaveData(number, run.fileName, run.message.data(), length, saved == 0) == 0) ++saved;
  } else if (reason == MQRC_NO_MSG_AVAILABLE) {
    LogMsg("\nNo more messages");
  } else if (reason == MQRC_TRUNCATED_MSG_FAILED) {
    LogFormat("\nMessage buffer too short (%ld < %ld)", static_cast<long>(run.message.size()),
              static_cast<long>(length));
  } else {
    LogFormat("\nS_MQGET Failed (%s)", S_MQErrorMsg(reason));
  }
  return cc;
}

void Process(Run& run, MQHCONN hconn, MQHOBJ hobj) {
  // Each get starts from the request as asked: S_MQGET overwrites the user
  // and the trailer count.
  Wiped<PLRS_ARGS> request;
  *request = *run.args;
  int saved = 0;
  MQLONG cc = MQCC_OK;
  for (int number = 1; number <= run.count && cc != MQCC_FAILED; ++number) {
    cc = run.IsGet() ? GetOne(run, *request, hconn, hobj, number, saved) : PutOne(run, hconn, hobj, number);
  }
}

int Main(int argc, char** argv) {
  PLR_APICONTEXT context{};
  if (S_MQCreateAPIContext(&context) != 0) return -1;
  print_copyright();
  char version[80] = {};
  S_MQVersion(version, sizeof version);
  LogFormat("\n%s\n", version);

  Run run;
  if (GetArgs(argc, argv, run) != 0) {
    S_MQDestroyAPIContext(&context);
    return 1;
  }
  run.args->rangesOut = run.rangesOut;
  if (!run.IsGet()) {
    LogFormat("\nMessage:\n<%.*s>\n", static_cast<int>(run.message.size()),
              reinterpret_cast<const char*>(run.message.data()));
  }

  const MQLONG connReason = OnQueue(run.qmgr, run.queue, run.IsGet(),
                                   [&run](MQHCONN hconn, MQHOBJ hobj) { Process(run, hconn, hobj); });
  S_MQDestroyAPIContext(&context);
  return connReason;
}

}  // namespace
}  // namespace guard::samples

int main(int argc, char** argv) try {
  if (guard::AnsweredHelpOrVersion(argc, argv, UsageText())) return 0;
  const int code = guard::samples::ExitCode(guard::samples::Main(argc, argv));
  guard::EndOpenLine();
  return code;
} catch (...) {
  return guard::ReportUncaught("plr_op", 1);
}
