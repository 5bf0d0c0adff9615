// plr_op: protects a message file with one of the put requests of S_MQPUT and
// puts it on a queue, or gets protected messages with S_MQGET and saves the
// plain messages into a file. It ends with 0 only when every put or get it
// was asked for succeeded (a get that finds the queue empty ends the run).
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/banner.h"
#include "core/log.h"
#include "core/program_options.h"
#include "core/wiped.h"
#include "plr_api.h"
#include "samples/exit_status.h"
#include "samples/message_file.h"
#include "samples/prompts.h"
#include "samples/queue_session.h"
#include "samples/sample_args.h"
#include "platform/uncaught.h"

namespace guard::samples {
namespace {

constexpr MQLONG kGetWaitMs = 5000;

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
    // The parser has said what is wrong; -1 is no status with a text.
    if (argc > 1) LogMsg("\nGetPLR_PUTArgs Failed");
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

// One put; gives the completion code and notes a failure.
MQLONG PutOne(Run& run, MQHCONN hconn, MQHOBJ hobj, int number, FirstFailure& failure) {
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  LogFormat("\nS_MQPUT(message %d)", number);
  std::memcpy(run.md.Format, MQFMT_STRING, sizeof run.md.Format);
  S_MQPUT(run.args.get(), hconn, hobj, &run.md, &run.pmo, Length(run.message), run.message.data(), &cc, &reason);
  if (reason != MQRC_NONE) {
    LogFormat("\nS_MQPUT Failed (%s)", S_MQErrorMsg(reason));
    if (cc != MQCC_OK) failure.Note(reason);
  }
  return cc;
}

// One get into the receive buffer, saved on success; gives the completion
// code and notes a failure. An empty queue is none: it ends the run.
// `saved` counts the records written in this run.
MQLONG GetOne(Run& run, const PLRS_ARGS& request, MQHCONN hconn, MQHOBJ hobj, int number, int& saved,
              FirstFailure& failure) {
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQLONG length = 0;
  run.gmo.Options = MQGMO_WAIT | MQGMO_CONVERT;
  run.gmo.WaitInterval = kGetWaitMs;
  *run.args = request;
  std::memset(run.md.MsgId, 0, sizeof run.md.MsgId);
  std::memset(run.md.CorrelId, 0, sizeof run.md.CorrelId);
  S_MQGET(run.args.get(), hconn, hobj, &run.md, &run.gmo, Length(run.message), run.message.data(), &length, &cc,
          &reason);
  if (reason == MQRC_NONE) {
    LogFormat("\nMessage was signed by or encrypted for %.48s\n", run.args->user_id);
    const int rc = SaveData(number, run.fileName, run.message.data(), length, saved == 0);
    if (rc == 0) ++saved;
    failure.Note(rc);
    return cc;
  }
  if (reason == MQRC_NO_MSG_AVAILABLE) {
    LogMsg("\nNo more messages");
    return cc;
  }
  if (reason == MQRC_TRUNCATED_MSG_FAILED) {
    LogFormat("\nMessage buffer too short (%ld < %ld)", static_cast<long>(run.message.size()),
              static_cast<long>(length));
  } else {
    LogFormat("\nS_MQGET Failed (%s)", S_MQErrorMsg(reason));
  }
  failure.Note(reason);
  return cc;
}

// Every pass of the run; the first failure, or 0.
int Process(Run& run, MQHCONN hconn, MQHOBJ hobj) {
  // Each get starts from the request as asked: S_MQGET overwrites the user
  // and the trailer count.
  Wiped<PLRS_ARGS> request;
  *request = *run.args;
  int saved = 0;
  FirstFailure failure;
  MQLONG cc = MQCC_OK;
  for (int number = 1; number <= run.count && cc != MQCC_FAILED; ++number) {
    cc = run.IsGet() ? GetOne(run, *request, hconn, hobj, number, saved, failure)
                     : PutOne(run, hconn, hobj, number, failure);
  }
  return failure.status();
}

int Main(int argc, char** argv) {
  print_copyright();
  char version[80] = {};
  S_MQVersion(version, sizeof version);
  LogFormat("\n%s\n", version);

  // The arguments first: a wrong one ends the run before anything is made.
  Run run;
  if (GetArgs(argc, argv, run) != 0) return 1;
  PLR_APICONTEXT context{};
  if (S_MQCreateAPIContext(&context) != 0) return -1;
  run.args->rangesOut = run.rangesOut;
  if (!run.IsGet()) {
    LogFormat("\nMessage:\n<%.*s>\n", static_cast<int>(run.message.size()),
              reinterpret_cast<const char*>(run.message.data()));
  }

  const int status = OnQueue(run.qmgr, run.queue, run.IsGet(),
                             [&run](MQHCONN hconn, MQHOBJ hobj) { return Process(run, hconn, hobj); });
  S_MQDestroyAPIContext(&context);
  return status;
}

}  // namespace
}  // namespace guard::samples

int main(int argc, char** argv) try {
  if (guard::AnsweredHelpOrVersion(argc, argv, UsageText(argv[0]))) return 0;
  const int code = guard::samples::ExitCode(guard::samples::Main(argc, argv));
  guard::EndOpenLine();
  return code;
} catch (...) {
  return guard::ReportUncaught("plr_op", 1);
}
