// apisample (apisamplec on the MQ client library): protects a message file
// with one PLR_ call and puts the result on a queue, or gets protected
// messages, reports their trailers, analyses them and saves the plain
// messages into a file.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "core/banner.h"
#include "core/codepage.h"
#include "core/log.h"
#include "core/program_options.h"
#include "guard_api.h"
#include "platform/mq/ccsid.h"
#include "plr_api.h"
#include "protect/analyze.h"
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
constexpr MQLONG kRetryStatus = 1030;  // output buffer too small; the length asked for is returned
constexpr int kReallocFailed = 1025;
constexpr char kLeft[] = "<";
constexpr char kRight[] = ">";
constexpr char kStringFormat[] = MQFMT_STRING;

struct Run {
  int action = 0;
  PLRLONG count = 1;
  char fileName[kFileNameSize] = {};
  char queue[kObjectNameSize] = {};
  char qmgr[kObjectNameSize] = {};
  char user[kIdSize + 1] = {};
  char password[kIdSize + 1] = {};
  char dest[kIdSize + 1] = {};
  PLRLONG bufSize = 0;
  PLRLONG numTrailers = 0;
  RANGE rangesIn[kMaxRanges] = {};
  RANGE rangesOut[kMaxRanges] = {};
  short numRanges = 0;
  std::vector<unsigned char> input;
  std::vector<unsigned char> output;
  PLRLONG capacity = 0;  // what each pass offers the API call
  int saved = 0;         // records written in this run
  // A received message whose analysis asked for a larger output buffer: the
  // retry analyses it again instead of getting the next one.
  bool held = false;
  MQMD heldMd = {MQMD_DEFAULT};
  MQLONG heldLength = 0;

  bool IsGet() const { return action == kGet; }
  ~Run() { std::memset(password, 0, sizeof password); }
};

int GetArgs(int argc, char** argv, Run& r) {
  if (int rc = GetPLR_PUTArgs(argc, argv, &r.action, r.fileName, r.queue, &r.count, r.qmgr, r.user, r.password,
                              &r.bufSize, r.dest, &r.numTrailers, r.rangesIn, &r.numRanges);
      rc != 0) {
    return rc;
  }
  if (r.action < kEncrypt || r.action > kSignThenEncryptAtOffsets) {
    LogFormat("\nInvalid request: %i", r.action);
    return -1;
  }
  if (int rc = PromptIds(r.action, r.user, r.password, r.dest); rc != 0) return rc;
  DescribeRequest(r.action, r.fileName, r.user, r.dest, Wording::kCapitalised);
  if (!r.IsGet()) return ReadData(r.fileName, r.input);
  try {
    r.input.assign(static_cast<size_t>(r.bufSize), 0);
  } catch (const std::bad_alloc&) {
    LogFormat("\nFailed to allocate %ld bytes", static_cast<long>(r.bufSize));
    return -1;
  }
  return 0;
}

// Room the action's result needs; T is the trailer, E one encryption section.
long OutputCapacity(const Run& r, const PLRAPPFIELDS& fields) {
  const long len = static_cast<long>(r.input.size());
  const long t = fields.securityTrailerSize;
  const long e500 = 500L * fields.securityTrailerEncryptionSectionSize;
  const auto delimited = [&] { return 24L * PLR_RangeCount(r.input.data(), static_cast<PLRLONG>(len), kLeft, kRight); };
  const long offsets = 24L * r.numRanges;
  switch (r.action) {
    case kEncrypt: return len + t + e500;
    case kEncryptParts: return len + t + delimited() + e500;
    case kSign: return len + t + 256;
    case kGet: return len;
    case kEncryptThenSign:
    case kSignThenEncrypt: return len + 2 * t + e500 + 16;
    case kEncryptPartsThenSign:
    case kSignThenEncryptParts: return len + 2 * t + delimited() + e500;
    case kEncryptAtOffsets: return len + t + offsets + e500;
    default: return len + 2 * t + offsets + e500;
  }
}

void ShowRanges(const Run& r) {
  for (short i = 0; i < r.numRanges; ++i) {
    LogFormat("\n INPUT offset(%4d) length(%4d)  /  OUTPUT offset(%4d) length(%4d)", r.rangesIn[i].offset,
              r.rangesIn[i].length, r.rangesOut[i].offset, r.rangesOut[i].length);
  }
  LogMsg("\n");
}

// Removes the protection of the received message into the output buffer.
int Analyse(Run& r, PLRLONG length, int trailerType, PLRLONG* outLen) {
  PLRLONG trailers = r.numTrailers;
  int rc = 0;
  if (r.numRanges > 0) {
    rc = PLR_AnalyzeAtOffsets(r.user, r.password, r.input.data(), length, r.output.data(), outLen, &trailers,
                              r.rangesIn, r.numRanges, r.rangesOut);
    if (rc != 0) LogFormat("\nPLR_AnalyzeAtOffsets error (%s)", PLR_ErrorMsg(rc));
  } else if (r.numTrailers >= 1) {
    rc = PLR_AnalyzeAll(r.user, r.password, r.input.data(), length, r.output.data(), outLen, &trailers);
    if (rc != 0) LogFormat("\nPLR_AnalyzeAll error (%s). Trailers analyzed: (%x)", PLR_ErrorMsg(rc), trailers);
  } else if (trailerType == PLR_TRAILER_RECIPIENTS) {
    rc = PLR_AnalyzeMultiple(r.user, r.password, r.input.data(), length, r.output.data(), outLen);
    if (rc != 0) LogFormat("\nPLR_AnalyzeMultiple error (%s)", PLR_ErrorMsg(rc));
  } else {
    rc = PLR_Analyze(r.password, r.input.data(), length, r.output.data(), outLen);
    if (rc != 0) LogFormat("\nPLR_Analyze error (%s)", PLR_ErrorMsg(rc));
  }
  return rc;
}

// The next message: the one held for a retry, else one got from the queue.
void Receive(Run& r, MQHCONN hconn, MQHOBJ hobj, MQMD& md, MQLONG& length, MQLONG& cc, MQLONG& reason) {
  if (r.held) {
    r.held = false;
    md = r.heldMd;
    length = r.heldLength;
    return;
  }
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = MQGMO_WAIT;
  gmo.WaitInterval = kGetWaitMs;
  const MQLONG ccsid = InqQmgrCCSID(hconn);
  setLocalCCSID(ccsid > 0 ? ccsid : 0);
  MQGET(hconn, hobj, &md, &gmo, static_cast<MQLONG>(r.input.size()), r.input.data(), &length, &cc, &reason);
}

// One get pass; gives the MQ completion code and sets the pass status.
MQLONG GetPass(Run& r, MQHCONN hconn, MQHOBJ hobj, int number, int& status) {
  MQMD md = {MQMD_DEFAULT};
  MQLONG length = 0;
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  Receive(r, hconn, hobj, md, length, cc, reason);
  if (reason == MQRC_NONE) {
    TRAILER_INFO info{};
    PLR_GetTrailerInfo(r.input.data(), length, &info);
    ReportTrailer(info);
    PLRLONG outLen = r.capacity;
    status = Analyse(r, length, info.type, &outLen);
    if (status == kRetryStatus) {
      r.capacity = outLen;
      r.held = true;
      r.heldMd = md;
      r.heldLength = length;
      return cc;
    }
    if (status != 0) {
      KeepUnanalysed(hconn, r.queue, md, r.input.data(), length);
      return cc;
    }
    if (r.numRanges > 0) {
      LogMsg("\nPLR_AnalyzeAtOffsets successful.");
      ShowRanges(r);
    }
    status = SaveData(number, r.fileName, r.output.data(), outLen, r.saved == 0);
    if (status == 0) ++r.saved;
  } else if (reason == MQRC_NO_MSG_AVAILABLE) {
    LogMsg("\nNo more messages");
  } else {
    if (reason == MQRC_TRUNCATED_MSG_FAILED) {
      LogFormat("\nMessage buffer too short (%ld < %ld)", static_cast<long>(r.input.size()),
                static_cast<long>(length));
    } else {
      LogFormat("\nMQGET Failed (%s)", PLR_ErrorMsg(reason));
    }
    status = reason;
  }
  return cc;
}

// The protection of a put pass, with its error text.
int Protect(Run& r, PLRLONG* outLen) {
  const auto len = static_cast<PLRLONG>(r.input.size());
  const unsigned char* in = r.input.data();
  unsigned char* out = r.output.data();
  int rc = 0;
  const char* what = "";
  switch (r.action) {
    case kEncrypt: rc = PLR_Encrypt(r.dest, in, len, out, outLen, nullptr, nullptr), what = "\nPLR_Encrypt error(%s)"; break;
    case kEncryptParts: rc = PLR_Encrypt(r.dest, in, len, out, outLen, kLeft, kRight), what = "\nPLR_REncrypt error(%s)"; break;
    case kSign: rc = PLR_Sign(r.user, r.password, in, len, out, outLen), what = "\nPLR_Sign error(%s)"; break;
    case kEncryptThenSign:
      rc = PLR_EncryptThenSign(r.user, r.password, r.dest, in, len, out, outLen, nullptr, nullptr, kStringFormat);
      what = "\nPLR_Seal_Sign error(%s)";
      break;
    case kEncryptPartsThenSign:
      rc = PLR_EncryptThenSign(r.user, r.password, r.dest, in, len, out, outLen, kLeft, kRight, kStringFormat);
      what = "\nPLR_RSeal_SIGN error(%s)";
      break;
    case kSignThenEncrypt:
      rc = PLR_SignThenEncrypt(r.user, r.password, r.dest, in, len, out, outLen, nullptr, nullptr, kStringFormat);
      what = "\nPLR_Sign_Seal error(%s)";
      break;
    case kSignThenEncryptParts:
      rc = PLR_SignThenEncrypt(r.user, r.password, r.dest, in, len, out, outLen, kLeft, kRight, kStringFormat);
      what = "\nPLR_Sign_RSeal error(%s)";
      break;
    case kEncryptAtOffsets:
      rc = PLR_EncryptAtOffsets(r.dest, in, len, out, outLen, r.rangesIn, r.numRanges, r.rangesOut);
      what = rc == 0 ? "\nPLR_EncryptAtOffsets successful." : "\nPLR_EncryptAtOffsets error(%s)";
      break;
    case kEncryptAtOffsetsThenSign:
      rc = PLR_EncryptAtOffsetsThenSign(r.user, r.password, r.dest, in, len, out, outLen, r.rangesIn, r.numRanges,
                                        r.rangesOut, kStringFormat);
      what = rc == 0 ? "\nPLR_EncryptAtOffsetsThenSign." : "\nPLR_EncryptAtOffsetsThenSign error(%s)";
      break;
    default:
      rc = PLR_SignThenEncryptAtOffsets(r.user, r.password, r.dest, in, len, out, outLen, r.rangesIn, r.numRanges,
                                        r.rangesOut, kStringFormat);
      what = rc == 0 ? "\nPLR_SignThenEncryptAtOffsets." : "\nPLR_SignThenEncryptAtOffsets error(%s)";
      break;
  }
  if (rc != 0) {
    LogFormat(what, PLR_ErrorMsg(rc));
  } else if (r.action >= kEncryptAtOffsets) {
    LogMsg(what);
    ShowRanges(r);
  }
  return rc;
}

bool CombinedWithFormat(int action) { return action >= kEncryptThenSign && action <= kSignThenEncryptParts; }

MQLONG PutPass(Run& r, MQHCONN hconn, MQHOBJ hobj, int number, int& status) {
  const MQLONG ccsid = InqQmgrCCSID(hconn);
  if (ccsid < 1) {
    status = -ccsid;
    LogFormat("\nCCSID Inquery error(%s)", PLR_ErrorMsg(status));
    return MQCC_OK;
  }
  setLocalCCSID(ccsid);
  PLRLONG outLen = r.capacity;
  LogFormat("\nMQPUT(message %d) ", number);
  status = Protect(r, &outLen);
  if (status != 0) {
    if (status == kRetryStatus) r.capacity = outLen;
    return MQCC_OK;
  }
  MQMD md = {MQMD_DEFAULT};
  if (VerifyTrailer(r.output.data(), outLen, nullptr) == 0) {
    std::memset(md.Format, ' ', sizeof md.Format);
    if (!CombinedWithFormat(r.action)) PLR_SetMQFormat(r.output.data(), outLen, kStringFormat);
  }
  MQPMO pmo = {MQPMO_DEFAULT};
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQPUT(hconn, hobj, &md, &pmo, outLen, r.output.data(), &cc, &reason);
  if (reason != MQRC_NONE) LogFormat("\nMQPUT Failed (%s)", PLR_ErrorMsg(reason));
  if (cc != MQCC_OK) status = reason;
  return cc;
}

// Every pass of the run, a retry after 1030 included; the first failure, or 0.
int Process(Run& r, MQHCONN hconn, MQHOBJ hobj) {
  MQLONG cc = MQCC_OK;
  int status = 0;
  FirstFailure failure;
  for (int i = 0; (i < r.count && cc != MQCC_FAILED) || status == kRetryStatus; ++i) {
    status = 0;
    cc = r.IsGet() ? GetPass(r, hconn, hobj, i + 1, status) : PutPass(r, hconn, hobj, i + 1, status);
    if (status != kRetryStatus) {
      failure.Note(status);
      continue;
    }
    LogFormat("\nReallocating output buffer with %ld bytes and retrying", static_cast<long>(r.capacity));
    // bad_alloc, or length_error for a length past any buffer.
    try {
      r.output.resize(static_cast<size_t>(r.capacity));
    } catch (const std::exception&) {
      LogMsg("\nFailed to reallocate.");
      status = kReallocFailed;
      // Never offer more than the buffer holds; a held message is not retried.
      r.capacity = static_cast<PLRLONG>(r.output.size());
      if (r.held) {
        r.held = false;
        KeepUnanalysed(hconn, r.queue, r.heldMd, r.input.data(), r.heldLength);
      }
      failure.Note(status);
    }
  }
  return failure.status();
}

int Main(int argc, char** argv) {
  print_copyright();
  char version[80] = {};
  PLR_Version(version, sizeof version);
  LogFormat("\n%s\n", version);
  // The arguments first: a wrong one ends the run before anything is made.
  Run r;
  if (GetArgs(argc, argv, r) != 0) return 1;
  PLR_APICONTEXT context{};
  if (PLR_CreateAPIContext(&context) != 0) return -1;
  PLRAPPFIELDS fields{};
  PLR_GetApplicationFields(&fields);
  const long capacity = OutputCapacity(r, fields);
  if (!r.IsGet()) {
    LogFormat("\nMessage:\n<%.*s>\n", static_cast<int>(r.input.size()), reinterpret_cast<const char*>(r.input.data()));
  }
  try {
    r.output.assign(static_cast<size_t>(capacity), 0);
  } catch (const std::bad_alloc&) {
    LogFormat("\nFailed to allocate %ld bytes", capacity);
    PLR_DestroyAPIContext(&context);
    const bool three = r.action == kEncryptParts || r.action == kGet || r.action == kEncryptAtOffsets;
    return three ? 3 : 2;
  }
  r.capacity = static_cast<PLRLONG>(capacity);

  const int status =
      OnQueue(r.qmgr, r.queue, r.IsGet(), [&r](MQHCONN hconn, MQHOBJ hobj) { return Process(r, hconn, hobj); });
  PLR_DestroyAPIContext(&context);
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
  return guard::ReportUncaught("apisample", 1);
}
