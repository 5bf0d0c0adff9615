// plr_mqm: creates queue managers, queues and channels, and puts, gets and
// browses messages, for the demo, the tests and a person trying it.
// The root directory is PELORINE_MQ_ROOT (default /var/pelorine/mq).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/mq_reasons.h"
#include "core/program_options.h"
#include "platform/mq/channel_agent.h"
#include "platform/mq/command_line.h"
#include "platform/mq/names.h"
#include "platform/mq/store.h"
#include "platform/uncaught.h"

namespace guard::mq {
namespace {

constexpr int kExitFailed = 1;
// Get alone returns this, so that a script can tell an empty queue from a failed command or a
// usage error, which both end with 1.
constexpr int kExitNoMessage = 2;

const char kUsage[] =
    "usage: plr_mqm COMMAND QMGR [NAME] [--option=value | --flag]...\n"
    "  create QMGR [--ccsid=N] [--default] [--dlq=Q] [--xmitq=Q] [--chadexit=LIB(ENTRY)] [--chadexit-data=D]\n"
    "              [--trigint=MS]\n"
    "  alter-qmgr QMGR [same options as create]\n"
    "  delete-qmgr QMGR\n"
    "  show QMGR\n"
    "  define-local QMGR Q [--xmitq-usage] [--persistent] [--maxdepth=N] [--maxmsgl=N] [--put-inhibited] [--replace]\n"
    "                      [--trigger=first|every --initq=Q --program=PATH [--process=N] [--userdata=D]\n"
    "                       [--envdata=D] [--trigdata=D]]\n"
    "  define-remote QMGR Q --rname=Q --rqmname=QMGR [--xmitq=Q] [--replace]\n"
    "  delete-queue QMGR Q [--purge]\n"
    "  define-channel QMGR CHANNEL --type=sdr|rcvr|clussdr|clusrcvr|svrconn [--conname=ADDR]\n"
    "                 [--xmitq=Q] [--qmname=QMGR] [--scyexit=E] [--scydata=D] [--msgexit=E] [--msgdata=D]\n"
    "                 [--sendexit=E] [--senddata=D] [--rcvexit=E] [--rcvdata=D] [--maxmsgl=N] [--maxseg=N]\n"
    "                 [--putaut=N] [--mcauser=U] [--disc=SECONDS] [--hbint=SECONDS] [--desc=T] [--replace]\n"
    "  delete-channel QMGR CHANNEL\n"
    "  start-channel QMGR CHANNEL    (a connection that names a queue manager here runs both ends)\n"
    "  put QMGR Q [--file=F] [--rqmname=QMGR] [--persistent|--not-persistent] [--format=F] [--priority=N]\n"
    "             [--ccsid=N] [--user=U] [--count=N]          (body from the file or standard input)\n"
    "  get QMGR Q [--wait=MS] [--file=F] [--max=N] [--convert] [--ccsid=N]   (body to the file or standard output)\n"
    "  browse QMGR Q [--text]\n"
    "  depth QMGR Q\n";

// Returns the exit status as well as printing, so that a command can report and leave in one
// statement.
int Fail(const std::string& what, MQLONG reason) {
  std::fprintf(stderr, "plr_mqm: %s: reason %s\n", what.c_str(), MqReasonText(static_cast<int>(reason)).c_str());
  return kExitFailed;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr, "plr_mqm: %s\n%s", problem.c_str(), kUsage);
  return kExitFailed;
}

// What one command run works on. `args` is a reference to main's object, so a Command must not
// outlive it.
struct Command {
  const CommandLine& args;
  std::string qmgr;
  std::string name;  // the object the command is about, when it takes one

  // Reads a number option into `out`; false (after saying so) when malformed.
  bool Number(const std::string& option, MQLONG& out) const {
    // Callers put the default into `out` beforehand and go on with whatever it holds after a true
    // return.
    if (args.Number(option, out)) return true;
    std::fprintf(stderr, "plr_mqm: --%s needs a number\n", option.c_str());
    return false;
  }

  // A number option that counts or sizes something: 0 or more.
  bool Count(const std::string& option, MQLONG& out) const {
    // Parsed into a copy, so that a refused value never reaches the caller: --maxdepth=-5 prints
    // the message and leaves `out` at its default.
    MQLONG n = out;
    if (!args.Number(option, n) || n < 0) {
      std::fprintf(stderr, "plr_mqm: --%s needs a number of 0 or more\n", option.c_str());
      return false;
    }
    out = n;
    return true;
  }
};

MQLONG OpenStore(const Command& c, std::unique_ptr<Store>& store) { return Store::Open(c.qmgr, store); }

// Runs one change on the queue manager's store and reports it.
int Change(const Command& c, const std::string& what, const std::function<MQLONG(Store&)>& change,
           const std::string& done) {
  // The change runs only on a store that opened, and a failure of either step is reported under
  // the same `what`. The store is released on return, after the result is printed.
  std::unique_ptr<Store> store;
  MQLONG rc = OpenStore(c, store);
  if (rc == MQRC_NONE) rc = change(*store);
  if (rc != MQRC_NONE) return Fail(what, rc);
  std::printf("%s\n", done.c_str());
  return 0;
}

// Each string option falls back to the value already in `info`, so the function lays the given
// options over whatever the caller loaded and leaves the other strings alone. After a false return
// `info` may be half updated and is not to be written.
bool ReadQmgrOptions(const Command& c, QmgrInfo& info) {
  if (!c.Number("ccsid", info.ccsid) || !c.Count("trigint", info.trigger_interval)) return false;
  info.dead_letter_queue = c.args.Value("dlq", info.dead_letter_queue);
  info.default_xmit_queue = c.args.Value("xmitq", info.default_xmit_queue);
  info.chad_exit = c.args.Value("chadexit", info.chad_exit);
  info.chad_exit_data = c.args.Value("chadexit-data", info.chad_exit_data);
  return true;
}

// Creates or alters a queue manager. The options are read twice: first over a blank QmgrInfo, then
// over the stored settings, so that alter-qmgr changes just what was named on the command line.
int UpdateQmgr(const Command& c, bool create) {
  QmgrInfo info;
  // This first pass refuses a malformed number before anything is created, and supplies the CCSID
  // that Create needs.
  if (!ReadQmgrOptions(c, info)) return kExitFailed;
  MQLONG rc;
  Store::Made made;
  // For alter-qmgr the && skips Create, so `made` stays as constructed and the code goes straight
  // on to opening the existing store.
  if (create && (rc = Store::Create(c.qmgr, info.ccsid, &made)) != MQRC_NONE) {
    // Named, so that a root the user did not mean (the default one, say) is seen.
    const std::string why = made.problem.empty() ? "" : ": " + made.problem + " (PELORINE_MQ_ROOT names the folder)";
    return Fail("create " + c.qmgr + why, rc);
  }
  if (!made.root.empty()) std::fprintf(stderr, "plr_mqm: made %s, the folder of the queue managers\n", made.root.c_str());
  std::unique_ptr<Store> store;
  if ((rc = OpenStore(c, store)) != MQRC_NONE) return Fail("open " + c.qmgr, rc);
  // Replaces the values of the first pass with the stored ones; the options must therefore be
  // applied again before WriteQmgr, or they would be lost.
  if ((rc = store->ReadQmgr(info)) != MQRC_NONE) return Fail("read " + c.qmgr, rc);
  if (!ReadQmgrOptions(c, info)) return kExitFailed;
  if ((rc = store->WriteQmgr(info)) != MQRC_NONE) return Fail("update " + c.qmgr, rc);
  // The name may come from the stored settings as well as from --dlq, so an alter-qmgr without
  // that option also makes sure the queue is defined.
  if (!info.dead_letter_queue.empty()) {
    QueueDef dlq;
    dlq.name = info.dead_letter_queue;
    // Defined without replacing: a queue of that name that exists already keeps its definition,
    // and the "already exists" answer counts as success.
    rc = store->DefineQueue(dlq, false);
    if (rc != MQRC_NONE && rc != MQRC_OBJECT_ALREADY_EXISTS) return Fail("define " + dlq.name, rc);
  }
  // Done last, so that a queue manager becomes the default only after its settings and its
  // dead-letter queue are in place.
  if (c.args.Flag("default") && (rc = Store::SetDefaultName(c.qmgr)) != MQRC_NONE) return Fail("default", rc);
  std::printf("queue manager %s %s, CCSID %d\n", c.qmgr.c_str(), create ? "created" : "altered",
              static_cast<int>(info.ccsid));
  return 0;
}

int DeleteQmgr(const Command& c) {
  MQLONG rc = Store::Remove(c.qmgr);
  if (rc != MQRC_NONE) return Fail("delete " + c.qmgr, rc);
  std::printf("queue manager %s deleted\n", c.qmgr.c_str());
  return 0;
}

// Read in both directions: DefineChannel looks up the word given to --type, and ChannelTypeName
// searches by value for Show. Each value must stay unique, or the listing would show the first
// word in key order for both.
const std::map<std::string, MQLONG> kChannelTypes = {
    {"sdr", MQCHT_SENDER},     {"rcvr", MQCHT_RECEIVER},     {"clussdr", MQCHT_CLUSSDR},
    {"clusrcvr", MQCHT_CLUSRCVR}, {"svrconn", MQCHT_SVRCONN},
};

std::string ChannelTypeName(MQLONG type) {
  for (const auto& [name, value] : kChannelTypes) {
    if (value == type) return name;
  }
  // A type that is not in the table is shown as its number, so the listing still has a value
  // there.
  return std::to_string(type);
}

int Show(const Command& c) {
  std::unique_ptr<Store> store;
  QmgrInfo info;
  MQLONG rc = OpenStore(c, store);
  if (rc == MQRC_NONE) rc = store->ReadQmgr(info);
  if (rc != MQRC_NONE) return Fail("show " + c.qmgr, rc);
  std::printf("qmgr %s ccsid=%d dlq=%s xmitq=%s chadexit=%s chadexit-data=%s%s\n", info.name.c_str(),
              static_cast<int>(info.ccsid), info.dead_letter_queue.c_str(), info.default_xmit_queue.c_str(),
              info.chad_exit.c_str(), info.chad_exit_data.c_str(),
              Store::DefaultName() == info.name ? " (default)" : "");
  std::vector<QueueDef> queues;
  if ((rc = store->ListQueues(queues)) != MQRC_NONE) return Fail("list queues", rc);
  for (const auto& q : queues) {
    MQLONG depth = 0;
    store->Depth(q.name, depth);
    // A remote definition is shown by where it points; depth and trigger belong to the local
    // queues in the other branch.
    if (q.type == MQQT_REMOTE) {
      std::printf("queue %s remote rname=%s rqmname=%s xmitq=%s\n", q.name.c_str(), q.remote_name.c_str(),
                  q.remote_qmgr.c_str(), q.xmit_queue.c_str());
    } else {
      std::printf("queue %s local%s depth=%d%s%s\n", q.name.c_str(), q.usage == MQUS_TRANSMISSION ? " xmitq" : "",
                  static_cast<int>(depth), q.trigger_type != MQTT_NONE ? " triggered program=" : "",
                  q.trigger_type != MQTT_NONE ? q.appl_id.c_str() : "");
    }
  }
  std::vector<ChannelDef> channels;
  if ((rc = store->ListChannels(channels)) != MQRC_NONE) return Fail("list channels", rc);
  for (const auto& ch : channels) {
    std::printf(
        "channel %s type=%s conname=%s xmitq=%s scyexit=%s scydata=%s msgexit=%s msgdata=%s sendexit=%s "
        "senddata=%s rcvexit=%s rcvdata=%s%s\n",
        ch.name.c_str(), ChannelTypeName(ch.type).c_str(), ch.connection.c_str(), ch.xmit_queue.c_str(),
        ch.security_exit.c_str(), ch.security_data.c_str(), ch.message_exit.c_str(), ch.message_data.c_str(),
        ch.send_exit.c_str(), ch.send_data.c_str(), ch.receive_exit.c_str(), ch.receive_data.c_str(),
        ch.auto_defined ? " (auto-defined)" : "");
  }
  return 0;
}

int DefineLocal(const Command& c) {
  QueueDef def;
  def.name = c.name;
  if (c.args.Flag("xmitq-usage")) def.usage = MQUS_TRANSMISSION;
  if (c.args.Flag("persistent")) def.def_persistence = MQPER_PERSISTENT;
  if (c.args.Flag("put-inhibited")) def.inhibit_put = MQQA_PUT_INHIBITED;
  if (!c.Count("maxdepth", def.max_depth) || !c.Count("maxmsgl", def.max_msg_length)) return kExitFailed;
  // The options that go with a trigger are read only inside this branch; without --trigger the
  // queue keeps the trigger type that QueueDef starts with.
  if (auto trigger = c.args.Value("trigger")) {
    if (*trigger != "first" && *trigger != "every") return Usage("--trigger is first or every");
    // The check above let through only two words, so whatever is not "first" is "every" here.
    def.trigger_type = *trigger == "first" ? MQTT_FIRST : MQTT_EVERY;
    def.initiation_queue = c.args.Value("initq", "");
    def.appl_id = c.args.Value("program", "");
    // Only these two are required of a triggered queue; the process name and the three data fields
    // may stay empty. The check comes before Change, so a refused definition never opens the
    // store.
    if (def.initiation_queue.empty() || def.appl_id.empty()) return Usage("a triggered queue needs --initq and --program");
    def.process_name = c.args.Value("process", "");
    def.user_data = c.args.Value("userdata", "");
    def.env_data = c.args.Value("envdata", "");
    def.trigger_data = c.args.Value("trigdata", "");
  }
  return Change(
      c, "define " + c.name, [&](Store& store) { return store.DefineQueue(def, c.args.Flag("replace")); },
      "queue " + c.name + " defined");
}

int DefineRemote(const Command& c) {
  QueueDef def;
  def.name = c.name;
  def.type = MQQT_REMOTE;
  def.remote_name = c.args.Value("rname", "");
  def.remote_qmgr = c.args.Value("rqmname", "");
  def.xmit_queue = c.args.Value("xmitq", "");
  // Checked on the command line alone, before the store is opened.
  if (def.remote_qmgr.empty()) return Usage("a remote queue needs --rqmname");
  return Change(
      c, "define " + c.name, [&](Store& store) { return store.DefineQueue(def, c.args.Flag("replace")); },
      "remote queue " + c.name + " defined");
}

int DeleteQueue(const Command& c) {
  return Change(
      c, "delete " + c.name, [&](Store& store) { return store.DeleteQueue(c.name, c.args.Flag("purge")); },
      "queue " + c.name + " deleted");
}

int DefineChannel(const Command& c) {
  ChannelDef def;
  def.name = c.name;
  // A missing --type is looked up as the empty string, which is no key of the table, so it gets
  // the same usage message as a misspelt one.
  auto type = kChannelTypes.find(c.args.Value("type", ""));
  if (type == kChannelTypes.end()) return Usage("--type is one of sdr rcvr clussdr clusrcvr svrconn");
  def.type = type->second;
  def.connection = c.args.Value("conname", "");
  def.xmit_queue = c.args.Value("xmitq", "");
  def.qmgr = c.args.Value("qmname", "");
  def.security_exit = c.args.Value("scyexit", "");
  def.security_data = c.args.Value("scydata", "");
  def.message_exit = c.args.Value("msgexit", "");
  def.message_data = c.args.Value("msgdata", "");
  def.send_exit = c.args.Value("sendexit", "");
  def.send_data = c.args.Value("senddata", "");
  def.receive_exit = c.args.Value("rcvexit", "");
  def.receive_data = c.args.Value("rcvdata", "");
  def.mca_user = c.args.Value("mcauser", "");
  def.description = c.args.Value("desc", "");
  // The fields keep ChannelDef's own defaults as the starting values. The chain stops at the first
  // malformed number, so one message is printed, not several.
  if (!c.Number("maxmsgl", def.max_msg_length) || !c.Number("maxseg", def.max_segment_length) ||
      !c.Number("putaut", def.put_authority) || !c.Number("disc", def.disc_interval) ||
      !c.Number("hbint", def.heartbeat_interval)) {
    return kExitFailed;
  }
  // Tested after parsing, on the value that would be stored, whether it was given or is the
  // default. --hbint=0 is refused here, before the store is touched.
  if (def.heartbeat_interval < 1 || def.heartbeat_interval > kLongestHeartbeat) {
    std::fprintf(stderr, "plr_mqm: --hbint needs a number of seconds from 1 to %d\n", kLongestHeartbeat);
    return kExitFailed;
  }
  return Change(
      c, "define channel " + c.name, [&](Store& store) { return store.DefineChannel(def, c.args.Flag("replace")); },
      "channel " + c.name + " defined");
}

int DeleteChannel(const Command& c) {
  return Change(
      c, "delete channel " + c.name, [&](Store& store) { return store.DeleteChannel(c.name); },
      "channel " + c.name + " deleted");
}

// The tool's own connection through the MQI, ended when it goes.
class Session {
 public:
  // A failed connect throws nothing: it stays in `cc_` and `reason_`, and the caller must look at
  // reason() before using the connection. The name is a fixed-length MQI field, not a C string.
  explicit Session(const std::string& qmgr) {
    char name[MQ_Q_MGR_NAME_LENGTH];
    SetField(name, qmgr);
    MQCONN(name, &hconn_, &cc_, &reason_);
  }
  ~Session() {
    // Without a connection there is nothing to end. The test has to come first, because MQCLOSE
    // below overwrites `cc_`.
    if (cc_ == MQCC_FAILED) return;
    // The queue is closed before the disconnect, while the connection handle is still valid. The
    // handle is unusable, and the close skipped, when Open was not called or did not succeed.
    if (hobj_ != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn_, &hobj_, MQCO_NONE, &cc_, &reason_);
    MQDISC(&hconn_, &cc_, &reason_);
  }
  // Only a failed completion code counts; a connect that ended with a warning still gave a usable
  // connection and reads as MQRC_NONE.
  MQLONG reason() const { return cc_ == MQCC_FAILED ? reason_ : MQRC_NONE; }
  MQHCONN hconn() const { return hconn_; }
  MQHOBJ hobj() const { return hobj_; }

  // Opens the one queue this session holds; a second call would overwrite the first handle, and
  // the destructor closes just the last.
  MQLONG Open(const std::string& queue, const std::string& qmgr, MQLONG options) {
    MQOD od = {MQOD_DEFAULT};
    SetField(od.ObjectName, queue);
    SetField(od.ObjectQMgrName, qmgr);
    // Local variables, not the members: a failed open must not mark the connection itself as
    // failed, or the destructor would return without disconnecting.
    MQLONG cc;
    MQLONG reason;
    MQOPEN(hconn_, &od, options, &hobj_, &cc, &reason);
    return cc == MQCC_FAILED ? reason : MQRC_NONE;
  }

 private:
  MQHCONN hconn_ = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
  MQLONG cc_ = MQCC_FAILED;
  MQLONG reason_ = MQRC_NONE;
};

bool ReadBody(const Command& c, std::string& body) {
  auto file = c.args.Value("file");
  if (!file) {
    // Standard input is read to its end as raw bytes, so a body typed at a terminal includes its
    // line ends.
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "plr_mqm: cannot read the message file %s: %s\n", file->c_str(), std::strerror(errno));
    return false;
  }
  body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Put(const Command& c) {
  std::string body;
  // The body is read before connecting, so an unreadable file costs no connection and puts
  // nothing.
  if (!ReadBody(c, body)) return kExitFailed;
  MQMD md = {MQMD_DEFAULT};
  MQLONG count = 1;
  if (!c.Number("priority", md.Priority) || !c.Number("ccsid", md.CodedCharSetId) || !c.Number("count", count)) {
    return kExitFailed;
  }
  if (c.args.Flag("persistent")) md.Persistence = MQPER_PERSISTENT;
  // When both flags are given this one wins, being applied second. With neither, the descriptor's
  // default leaves persistence to the queue's definition.
  if (c.args.Flag("not-persistent")) md.Persistence = MQPER_NOT_PERSISTENT;
  SetField(md.Format, c.args.Value("format", ""));
  MQPMO pmo = {MQPMO_DEFAULT};
  MQLONG open_options = MQOO_OUTPUT;
  // The MQI lets a program set the user identifier itself only when both the open and the put ask
  // for identity context. With one of the two options missing, the put would fail or the queue
  // manager would fill in its own value.
  if (auto user = c.args.Value("user")) {
    SetField(md.UserIdentifier, *user);
    pmo.Options |= MQPMO_SET_IDENTITY_CONTEXT;
    open_options |= MQOO_SET_IDENTITY_CONTEXT;
  }
  Session s(c.qmgr);
  MQLONG rc = s.reason();
  if (rc == MQRC_NONE) rc = s.Open(c.name, c.args.Value("rqmname", ""), open_options);
  if (rc != MQRC_NONE) return Fail("open " + c.name, rc);
  for (MQLONG i = 0; i < count; ++i) {
    // MQPUT writes the identifier it generated back into `md`. Without clearing it the next round
    // would send it again, and --count=3 would give three messages with one identifier.
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    MQLONG cc;
    MQPUT(s.hconn(), s.hobj(), &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
    if (cc == MQCC_FAILED) return Fail("put to " + c.name, rc);
  }
  // Names the queue after name resolution, which can differ from the name on the command line when
  // that is a remote definition.
  std::fprintf(stderr, "plr_mqm: %d message(s) of %zu bytes put to %s\n", static_cast<int>(count), body.size(),
               FieldText(pmo.ResolvedQName).c_str());
  return 0;
}

bool WriteBody(const Command& c, const char* data, size_t size) {
  auto file = c.args.Value("file");
  // Flushed here so that a write error still held back by buffering, such as a full disk, is
  // noticed while it can change the exit status.
  if (!file) return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  // The stream's state is tested after the flush for the same reason, and covers a failed open
  // too.
  return static_cast<bool>(out.flush());
}

int Get(const Command& c) {
  MQLONG wait_ms = 0;
  MQLONG max = 4 * 1024 * 1024;
  MQMD md = {MQMD_DEFAULT};
  if (!c.Number("wait", wait_ms) || !c.Number("max", max) || !c.Number("ccsid", md.CodedCharSetId)) {
    return kExitFailed;
  }
  MQGMO gmo = {MQGMO_DEFAULT};
  // A wait of 0 asks once and returns at once. The test is for "not 0" rather than "above 0"
  // because the MQI takes -1 as a wait without limit.
  if (wait_ms != 0) gmo.Options |= MQGMO_WAIT;
  if (c.args.Flag("convert")) gmo.Options |= MQGMO_CONVERT;
  gmo.WaitInterval = wait_ms;
  Session s(c.qmgr);
  MQLONG rc = s.reason();
  if (rc == MQRC_NONE) rc = s.Open(c.name, "", MQOO_INPUT_AS_Q_DEF);
  if (rc != MQRC_NONE) return Fail("open " + c.name, rc);
  // A negative --max gives an empty buffer; cast directly to size_t it would ask for an enormous
  // one. The call below still receives `max` as given.
  std::vector<char> buffer(static_cast<size_t>(std::max<MQLONG>(max, 0)));
  MQLONG length = 0;
  MQLONG cc;
  MQGET(s.hconn(), s.hobj(), &md, &gmo, max, buffer.data(), &length, &cc, &rc);
  // Has to come before the general check, since this reason also arrives with a failed completion
  // code and would otherwise end with status 1.
  if (rc == MQRC_NO_MSG_AVAILABLE) {
    std::fprintf(stderr, "plr_mqm: no message on %s\n", c.name.c_str());
    return kExitNoMessage;
  }
  if (cc == MQCC_FAILED) return Fail("get from " + c.name, rc);
  // `length` is the whole message's length, which exceeds the buffer when the call ended with a
  // truncation warning. For a 10-byte message and --max=4 the smaller value, 4, is written, while
  // the line below reports 10 bytes and the reason.
  if (!WriteBody(c, buffer.data(), static_cast<size_t>(std::min(length, max)))) return Usage("cannot write the body");
  // Goes to standard error, so that standard output carries the message body and nothing else.
  std::fprintf(stderr, "plr_mqm: got %d bytes from %s, format '%s', user '%s', reason %s\n", static_cast<int>(length),
               c.name.c_str(), FieldText(md.Format).c_str(), FieldText(md.UserIdentifier).c_str(),
               MqReasonText(static_cast<int>(rc)).c_str());
  return 0;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  // Two digits and the terminator that snprintf writes. A byte of 0x0a becomes "0a", so the result
  // is always twice as long as the input.
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

// A body as one line of text: printable characters as they are, every other
// byte as a point.
std::string AsText(const char* data, size_t size) {
  std::string text(data, size);
  for (char& ch : text) {
    // The cast matters: isprint is undefined for a negative char, which bytes from 0x80 up can be.
    // The three bytes 'A', line feed and 0x80 come out as "A.." in the C locale.
    if (!std::isprint(static_cast<unsigned char>(ch))) ch = '.';
  }
  return text;
}

int Browse(const Command& c) {
  Session s(c.qmgr);
  MQLONG rc = s.reason();
  if (rc == MQRC_NONE) rc = s.Open(c.name, "", MQOO_BROWSE);
  if (rc != MQRC_NONE) return Fail("open " + c.name, rc);
  // With --text the bodies are shown too, up to this many bytes each.
  std::vector<char> body(c.args.Flag("text") ? 65536 : 0);
  // Without --text the buffer is empty, so every message that has a body is truncated. Accepting
  // that lets the browse cursor move on; otherwise the next call would meet the same message
  // again.
  MQLONG options = MQGMO_BROWSE_FIRST | MQGMO_ACCEPT_TRUNCATED_MSG;
  for (int index = 1;; ++index) {
    // Both structures are made afresh for each message. MQGET returns the message's identifiers in
    // `md` and matches on them by default, so a reused descriptor would look for the previous
    // message's identifier.
    MQMD md = {MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = options;
    MQLONG length = 0;
    MQLONG cc;
    MQGET(s.hconn(), s.hobj(), &md, &gmo, static_cast<MQLONG>(body.size()), body.data(), &length, &cc, &rc);
    // The normal end of the loop. An empty queue therefore prints nothing and ends with 0, unlike
    // Get.
    if (rc == MQRC_NO_MSG_AVAILABLE) break;
    if (cc == MQCC_FAILED) return Fail("browse " + c.name, rc);
    std::printf("%d length=%d format='%s' priority=%d persistence=%d user='%s' msgid=%s\n", index,
                static_cast<int>(length), FieldText(md.Format).c_str(), static_cast<int>(md.Priority),
                static_cast<int>(md.Persistence), FieldText(md.UserIdentifier).c_str(),
                Hex(md.MsgId, sizeof md.MsgId).c_str());
    if (!body.empty()) {
      // `length` counts the whole message even when it was cut: of a 100000-byte body, 65536 bytes
      // are in the buffer and shown.
      const size_t shown = std::min(static_cast<size_t>(length), body.size());
      std::printf("  text: %s\n", AsText(body.data(), shown).c_str());
    }
    // From the second round on the cursor advances; repeating BROWSE_FIRST would return the first
    // message for ever.
    options = MQGMO_BROWSE_NEXT | MQGMO_ACCEPT_TRUNCATED_MSG;
  }
  return 0;
}

int StartChannelHere(const Command& c) {
  // StartChannel takes a stop flag; this one never changes, so the command runs until the channel
  // ends by itself or the process is killed.
  static const std::atomic<bool> kNoStop{false};
  ChannelResult result = StartChannel(c.qmgr, c.name, kNoStop);
  std::printf("channel %s %s: %zu message(s)%s%s\n", c.name.c_str(), result.ok ? "ended" : "failed",
              result.messages, result.detail.empty() ? "" : ", ", result.detail.c_str());
  return result.ok ? 0 : kExitFailed;
}

int Depth(const Command& c) {
  std::unique_ptr<Store> store;
  MQLONG depth = 0;
  MQLONG rc = OpenStore(c, store);
  if (rc == MQRC_NONE) rc = store->Depth(c.name, depth);
  if (rc != MQRC_NONE) return Fail("depth of " + c.name, rc);
  // Just the number, so that a script can use the output directly.
  std::printf("%d\n", static_cast<int>(depth));
  return 0;
}

// How main checks and runs one command: whether a third word is needed, which options are
// accepted, and the function whose result becomes the exit status. An option that a command reads
// must also be listed here, or main refuses it first.
struct CommandEntry {
  bool takes_name;
  std::vector<std::string_view> options;
  std::function<int(const Command&)> run;
};

const std::vector<std::string_view> kQmgrOptions = {"ccsid",    "default",       "dlq",    "xmitq",
                                                     "chadexit", "chadexit-data", "trigint"};

// Built on the first call, which main makes, so kQmgrOptions above is already initialised when it
// is copied in.
const std::map<std::string, CommandEntry>& Commands() {
  static const std::map<std::string, CommandEntry> commands = {
      {"create", {false, kQmgrOptions, [](const Command& c) { return UpdateQmgr(c, true); }}},
      {"alter-qmgr", {false, kQmgrOptions, [](const Command& c) { return UpdateQmgr(c, false); }}},
      {"delete-qmgr", {false, {}, DeleteQmgr}},
      {"show", {false, {}, Show}},
      {"define-local",
       {true,
        {"xmitq-usage", "persistent", "maxdepth", "maxmsgl", "put-inhibited", "replace", "trigger", "initq",
         "program", "process", "userdata", "envdata", "trigdata"},
        DefineLocal}},
      {"define-remote", {true, {"rname", "rqmname", "xmitq", "replace"}, DefineRemote}},
      {"delete-queue", {true, {"purge"}, DeleteQueue}},
      {"define-channel",
       {true,
        {"type", "conname", "xmitq", "qmname", "scyexit", "scydata", "msgexit", "msgdata", "sendexit", "senddata",
         "rcvexit", "rcvdata", "maxmsgl", "maxseg", "putaut", "mcauser", "disc", "hbint", "desc", "replace"},
        DefineChannel}},
      {"delete-channel", {true, {}, DeleteChannel}},
      {"start-channel", {true, {}, StartChannelHere}},
      {"put",
       {true,
        {"file", "rqmname", "persistent", "not-persistent", "format", "priority", "ccsid", "user", "count"},
        Put}},
      {"get", {true, {"wait", "file", "max", "convert", "ccsid"}, Get}},
      {"browse", {true, {"text"}, Browse}},
      {"depth", {true, {}, Depth}},
  };
  return commands;
}

}  // namespace
}  // namespace guard::mq

int main(int argc, char** argv) try {
  using namespace guard::mq;
  if (guard::AnsweredHelpOrVersion(argc, argv, kUsage)) return 0;
  CommandLine args(argc, argv);
  const auto& words = args.words();
  // Guards the uses of words[0] and words[1] below.
  if (words.size() < 2) return Usage("a command and a queue manager are needed");
  auto entry = Commands().find(words[0]);
  if (entry == Commands().end()) return Usage("unknown command " + words[0]);
  // The count must match exactly, so a surplus word is refused rather than ignored: "depth QM1 Q1
  // Q2" has four words where three are expected.
  size_t expected = entry->second.takes_name ? 3 : 2;
  if (words.size() != expected) return Usage(words[0] + (entry->second.takes_name ? " takes QMGR NAME" : " takes QMGR"));
  // Unknown options stop the command before it does anything, so a misspelt --replace or --purge
  // is reported instead of silently having no effect.
  auto unknown = args.Unknown(entry->second.options);
  if (!unknown.empty()) return Usage("unknown option --" + unknown.front() + " for " + words[0]);
  // words[2] exists only for a command that takes a name; for the others the name stays empty.
  Command command{args, words[1], entry->second.takes_name ? words[2] : std::string()};
  return entry->second.run(command);
} catch (...) {
  // Reached for an exception from anywhere in main, the command included; its status 1 is the same
  // as kExitFailed.
  return guard::ReportUncaught("plr_mqm", 1);
}
