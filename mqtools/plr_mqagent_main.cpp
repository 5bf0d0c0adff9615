// plr_mqagent: the channel agent program.
//   plr_mqagent start QMGR CHANNEL [CHANNEL...]
//   plr_mqagent listen QMGR ADDRESS [--once] [--ready-file=PATH]
// Several channels started at once run side by side, each on its own thread.
// ADDRESS is host(port) (port 0: any free port) or a socket path. The ready
// file receives the address bound once the agent listens.
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/program_options.h"
#include "platform/mq/channel_agent.h"
#include "platform/mq/command_line.h"
#include "platform/uncaught.h"

namespace {

std::atomic<bool> g_stop{false};

void RequestStop(int) { g_stop.store(true); }

constexpr const char* kUsage =
    "usage: plr_mqagent start QMGR CHANNEL [CHANNEL...]\n"
    "       plr_mqagent listen QMGR ADDRESS [--once] [--ready-file=PATH]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

bool WriteReadyFile(const std::string& path, const std::string& address) {
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << address << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// True when every channel ended normally.
bool StartChannels(const std::string& qmgr, const std::vector<std::string>& channels) {
  std::vector<char> ok(channels.size(), 0);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < channels.size(); ++i) {
    runs.emplace_back([&, i] { ok[i] = guard::mq::StartChannel(qmgr, channels[i], g_stop).ok ? 1 : 0; });
  }
  for (auto& run : runs) run.join();
  return std::all_of(ok.begin(), ok.end(), [](char done) { return done != 0; });
}

int Listen(const guard::mq::CommandLine& args) {
  guard::mq::Listener listener;
  if (listener.Open(args.words()[2]) != MQRC_NONE) {
    std::fprintf(stderr, "plr_mqagent: cannot listen on %s\n", args.words()[2].c_str());
    return 1;
  }
  std::fprintf(stderr, "plr_mqagent: %s listening on %s\n", args.words()[1].c_str(), listener.address().c_str());
  if (auto ready = args.Value("ready-file"); ready && !WriteReadyFile(*ready, listener.address())) return 1;
  guard::mq::ChannelResult first;
  bool once = args.Flag("once");
  MQLONG rc = guard::mq::ListenForChannels(args.words()[1], listener, once, g_stop, first);
  if (rc != MQRC_NONE) return 1;
  return !once || first.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) try {
  if (guard::AnsweredHelpOrVersion(argc, argv, kUsage)) return 0;
  guard::mq::CommandLine args(argc, argv);
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const auto& words = args.words();
  if (words.size() >= 3 && words[0] == "start" && args.Unknown({}).empty()) {
    return StartChannels(words[1], {words.begin() + 2, words.end()}) ? 0 : 1;
  }
  if (words.size() == 3 && words[0] == "listen" && args.Unknown({"once", "ready-file"}).empty()) return Listen(args);
  return Usage();
} catch (...) {
  return guard::ReportUncaught("plr_mqagent", 1);
}
