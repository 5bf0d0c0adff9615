#include "tests/keystore/keyhost_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace guard::testing {
namespace {

// Generous: a server that is not up by then is broken, not slow.
constexpr auto kStartLimit = std::chrono::seconds(30);

// True when a socket bound to `path` is listening (flag __SO_ACCEPTCON in
// /proc/net/unix).
bool Listening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refcount, protocol, flags, type, state, inode, name;
    fields >> num >> refcount >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path && (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0) return true;
  }
  return false;
}

pid_t PidFromLock(const std::string& dataDir) {
  std::ifstream lock(dataDir + "/plr.keyhost.lock");
  long pid = 0;
  lock >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string KeyhostProgram() { return std::string(GUARD_BINARY_DIR) + "/keyhost/keyhost"; }

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

KeyhostProcess::~KeyhostProcess() {
  if (running()) Stop(SIGKILL);
}

bool KeyhostProcess::Start(const std::string& dataDir, const std::vector<std::string>& args) {
  pid_ = fork();
  if (pid_ == 0) {
    setenv("PLRSDIR", dataDir.c_str(), 1);
    std::vector<std::string> argv{KeyhostProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  return WaitUntilServing(dataDir);
}

bool KeyhostProcess::Adopt(const std::string& dataDir) {
  pid_ = -1;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Listening(dataDir + "/plr.keyhost")) {
      pid_ = PidFromLock(dataDir);
      return pid_ > 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool KeyhostProcess::WaitUntilServing(const std::string& dataDir) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Listening(dataDir + "/plr.keyhost") && PidFromLock(dataDir) == pid_) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int KeyhostProcess::Stop(int signo) {
  kill(pid_, signo);
  return Wait();
}

int KeyhostProcess::Wait() {
  int status = -1;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

CLN_REC RecordOf(const std::string& text) {
  CLN_REC rec{};
  rec.recLen = static_cast<int16_t>(text.size());
  std::memcpy(rec.recBuf, text.data(), text.size());
  return rec;
}

std::string TextOf(const CLN_REC& rec) {
  return std::string(reinterpret_cast<const char*>(rec.recBuf), static_cast<size_t>(rec.recLen));
}

KEY KeyOf(const std::string& userId) {
  KEY key{};
  MakeUserKey(userId, key);
  return key;
}

bool ReadDatabaseFile(const std::string& path, FileImage& image) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  image = FileImage{};
  image.size = bytes.size();
  ByteReader r(bytes);
  if (!ReadHeader(r, image.header) || image.header.recSize <= 0) return false;
  const size_t recSize = static_cast<size_t>(image.header.recSize);
  while (!r.empty()) {
    SRV_REC slot;
    if (!ReadSlot(r, slot, recSize)) return false;
    image.slots.push_back(slot);
  }
  return true;
}

}  // namespace guard::testing
