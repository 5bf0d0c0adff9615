#include "keystore/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/process_stat.h"
#include "core/settings.h"
#include "core/status.h"
#include "keystore/protocol.h"

namespace guard {

int KeyHostFlag = 0;

namespace {

RequestHandler g_handler = nullptr;

// Connection attempts after the first one that found no server.
constexpr int kMaxRetries = 200;
// Starts in a row that may end before the server listens (killed while it
// started) before a call gives up on the server.
constexpr int kStartsThatMayDie = 5;

// A server that is missing, starting, busy or stopped: worth another try.
// Linux reports a full listen queue as EAGAIN once the send time-out ends.
bool Retryable(int err) { return err == ENOENT || err == ECONNREFUSED || err == ETIMEDOUT || err == EAGAIN; }

int NewClientSocket() {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  timeval timeout{kClientSocketTimeout, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return sock;
}

// 0 when connected, else the errno of the failed connect.
int ConnectTo(int sock, const sockaddr_un& address) {
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(address.sun_path));
  while (connect(sock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Why an exchange failed: the failed step's log line and the system error.
struct ExchangeFailure {
  const char* line = nullptr;
  int err = 0;
  // The whole request had left: the server may have served it.
  bool requestSent = false;
  // The server closed the connection with the request still unread in it
  // (the kernel then resets the connection instead of ending it): it was
  // not served. A server short of room closes its longest idle connection
  // so, just as a request may be on its way.
  bool unread = false;
};

// Receives exactly `length` bytes: 0, or -1 with errno set (ECONNRESET also
// when the peer ended the stream early), `received` the bytes that came and
// `reset` true when the peer reset the connection.
int ReceiveAll(int sock, uint8_t* buffer, size_t length, size_t& received, bool& reset) {
  received = 0;
  reset = false;
  while (received < length) {
    ssize_t n = recv(sock, buffer + received, length - received, 0);
    if (n < 0 && errno == EINTR) continue;
    reset = n < 0 && errno == ECONNRESET;
    if (n == 0) errno = ECONNRESET;
    if (n <= 0) return -1;
    received += static_cast<size_t>(n);
  }
  return 0;
}

// How a reply frame came: whole, cut off before its length was whole, or
// broken after it (cut off, longer than the room, or followed by more).
enum class Frame { kWhole, kNoLength, kBroken };

// Reads a reply frame's 4-byte length into `length` and its bytes into
// `reply`, in as few reads as the socket takes: a whole frame usually in
// one. Every read asks for the rest of the room and one byte more, so that
// bytes the server sent beyond its frame, which a working server never
// does, show (EPROTO) rather than pass for the next reply; nothing is
// written beyond `length` and `reply`. A frame longer than `reply` fails
// with EMSGSIZE, one that ends early with ECONNRESET (`reset` true when the
// peer reset the connection); `received` counts the bytes that came.
Frame ReadFrame(int sock, uint8_t (&length)[4], MutableBytes reply, size_t& received, bool& reset) {
  received = 0;
  reset = false;
  uint8_t beyond = 0;
  for (;;) {
    const bool lengthWhole = received >= sizeof length;
    const size_t frame = lengthWhole ? sizeof length + LoadBe32(length) : 0;
    if (lengthWhole && LoadBe32(length) > reply.size()) {
      errno = EMSGSIZE;
      return Frame::kBroken;
    }
    if (lengthWhole && received > frame) {
      errno = EPROTO;
      return Frame::kBroken;
    }
    if (lengthWhole && received == frame) return Frame::kWhole;
    iovec parts[3];
    size_t count = 0;
    if (!lengthWhole) parts[count++] = {length + received, sizeof length - received};
    const size_t into = lengthWhole ? received - sizeof length : 0;
    parts[count++] = {reply.data() + into, reply.size() - into};
    parts[count++] = {&beyond, 1};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t n = recvmsg(sock, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    reset = n < 0 && errno == ECONNRESET;
    if (n == 0) errno = ECONNRESET;
    if (n <= 0) return lengthWhole ? Frame::kBroken : Frame::kNoLength;
    received += static_cast<size_t>(n);
  }
}

// ReadFrame; a frame that fails leaves none of its bytes in `reply`.
Frame ReceiveFrame(int sock, uint8_t (&length)[4], MutableBytes reply, size_t& received, bool& reset) {
  const Frame frame = ReadFrame(sock, length, reply, received, reset);
  if (frame != Frame::kWhole && received > sizeof length) {
    std::fill_n(reply.data(), std::min(received - sizeof length, reply.size()), 0);
  }
  return frame;
}

// A directory refresh is answered once it has ended, however long it runs:
// its reply is waited for while the connection lasts (it ends with the
// server), not for the socket's time-out alone.
void AwaitRefreshReply(int sock) {
  pollfd readable{sock, POLLIN, 0};
  while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
}

// Sends every byte of `parts` in order, in as few calls as the socket takes:
// 0, or -1 (errno set) with `sent` the bytes that had left. Never raises
// SIGPIPE.
int SendAll(int sock, std::span<iovec> parts, size_t& sent) {
  sent = 0;
  while (!parts.empty()) {
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t n = sendmsg(sock, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
    // Drops what has left: whole parts, then the start of the next one.
    auto left = static_cast<size_t>(n);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<uint8_t*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return 0;
}

// One framed exchange: true with the reply, or false with `failure` set.
bool FramedExchange(int sock, Bytes request, MutableBytes reply, size_t& replyLen, ExchangeFailure& failure) {
  replyLen = 0;
  const auto failed = [&](const char* line, bool sent, bool unread = false) {
    failure = ExchangeFailure{line, errno, sent, unread};
    return false;
  };
  uint8_t length[4];
  StoreBe32(length, static_cast<uint32_t>(request.size()));
  // The length and the request go together, so that the server finds the
  // whole frame at once.
  iovec frame[] = {{length, sizeof length}, {const_cast<uint8_t*>(request.data()), request.size()}};
  size_t written = 0;
  if (SendAll(sock, frame, written) != 0) {
    return failed(written < sizeof length ? "ProcessIt: WriteSocket failure #1 <%s>\n"
                                          : "ProcessIt: WriteSocket failure #2 <%s>\n",
                  false);
  }
  if (RequestCodeOf(request) == REQID_REFRESHFROMLDAP) AwaitRefreshReply(sock);
  size_t received = 0;
  bool reset = false;
  switch (ReceiveFrame(sock, length, reply, received, reset)) {
    case Frame::kWhole: break;
    case Frame::kNoLength:
      return failed("ProcessIt: ReadSocket failure #1 <%s>\n", true, reset && received == 0);
    case Frame::kBroken: return failed("ProcessIt: ReadSocket failure #2 <%s>\n", true);
  }
  replyLen = LoadBe32(length);
  return true;
}

int Reported(const ExchangeFailure& failure) {
  LogFormat(failure.line, strerror(failure.err));
  return SystemError(failure.err);
}

// Waits for a process without being confused by an interrupted wait.
void Reap(pid_t pid) {
  int ignored;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Who wrote a start report.
enum ReportStage : uint8_t { kExecStage = 1, kServerStage = 2 };
constexpr size_t kMaxReport = 512;

// A text of the report: a 2-byte length and the bytes, cut to what the
// report still holds.
void WriteReportText(ByteWriter& w, std::string_view text) {
  text = text.substr(0, w.remaining() > 2 ? w.remaining() - 2 : 0);
  w.WriteU16(static_cast<uint16_t>(text.size()));
  w.WriteBytes(text.data(), text.size());
}

// The report: who, the status, where more is said (a log's path) and, when
// there is one, the cause in words.
size_t WriteReport(MutableBytes out, ReportStage stage, int status, std::string_view log,
                   std::string_view cause = {}) {
  ByteWriter w(out);
  w.WriteU8(stage);
  w.WriteI32(status);
  WriteReportText(w, log);
  if (!cause.empty()) WriteReportText(w, cause);
  return w.written();
}

// In the grandchild: the server gets no terminal and none of the client's
// descriptors but the pipe on which it reports how its start went (a failed
// exec is reported here).
[[noreturn]] void ExecServer(int reportFd) {
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
  }
  if (reportFd > 3) close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0);
  char number[16];
  snprintf(number, sizeof number, "%d", reportFd);
  if (fcntl(reportFd, F_SETFD, 0) == 0) setenv(kStartReportEntry, number, 1);
  execlp("keyhost", "keyhost", static_cast<char*>(nullptr));
  const int status = LastSystemError();
  uint8_t report[kMaxReport];
  ssize_t ignored = write(reportFd, report, WriteReport(report, kExecStage, status, {}));
  (void)ignored;
  _exit(0);
}

}  // namespace

void SetKeyHostRequestHandler(RequestHandler handler) { g_handler = handler; }

std::string ServerLockPath(const std::string& socketPath) { return socketPath + ".lock"; }

int MakeSocketPath(std::string& path) {
  path = DataDirectory();
  path += "/plr.keyhost";
  return path.size() < sizeof(sockaddr_un{}.sun_path) ? kOk : kFilenameTooLong;
}

int ReadSocket(int sock, void* buffer, size_t length) {
  size_t received = 0;
  bool reset = false;
  return ReceiveAll(sock, static_cast<uint8_t*>(buffer), length, received, reset);
}

int WriteSocket(int sock, const void* buffer, size_t length) {
  iovec all{const_cast<void*>(buffer), length};
  size_t sent = 0;
  return SendAll(sock, {&all, 1}, sent);
}

int ProcessIt(int sock, Bytes request, MutableBytes reply, size_t& replyLen) {
  ExchangeFailure failure;
  return FramedExchange(sock, request, reply, replyLen, failure) ? kOk : Reported(failure);
}

int TakeStartReport() {
  const char* entry = std::getenv(kStartReportEntry);
  int fd = -1;
  if (entry != nullptr) {
    char* end = nullptr;
    const long number = std::strtol(entry, &end, 10);
    if (end != entry && *end == '\0' && number > STDERR_FILENO && number <= INT32_MAX &&
        fcntl(static_cast<int>(number), F_SETFD, FD_CLOEXEC) == 0) {
      fd = static_cast<int>(number);
    }
  }
  unsetenv(kStartReportEntry);
  return fd;
}

void SendStartReport(int& fd, int status, const std::string& log, const std::string& cause) {
  if (fd < 0) return;
  uint8_t report[kMaxReport];
  ssize_t ignored = write(fd, report, WriteReport(report, kServerStage, status, log, cause));
  (void)ignored;
  close(fd);
  fd = -1;
}

namespace {

// How long a client waits for a server it started to say how its start
// went; a server still starting after that is waited for as a busy one.
constexpr int kStartReportWaitMs = 10 * 1000;

// What a start came to.
enum class Started {
  kListening,  // the new server serves
  kBusy,       // another server, or another process, holds the database
  kUnknown,    // no word yet: still starting
  kDied,       // it ended before it listened, without a word (killed, say)
  kFailed,     // it cannot serve; the client's log says why
};

// Everything the started server (or its launcher) wrote before it closed
// the pipe or the wait ended; false when the wait ended first.
bool ReadReport(int fd, std::vector<uint8_t>& report) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartReportWaitMs);
  uint8_t buffer[kMaxReport];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    report.insert(report.end(), buffer, buffer + n);
    if (report.size() > kMaxReport) return true;
  }
}

// Reads the report of a start; a failure is logged with the data directory,
// the cause and where the server's own lines are.
Started JudgeReport(int fd) {
  std::vector<uint8_t> raw;
  if (!ReadReport(fd, raw)) return Started::kUnknown;
  ByteReader r(raw);
  uint8_t stage = 0;
  int32_t status = 0;
  uint16_t length = 0;
  Bytes log;
  Bytes cause;
  if (!r.ReadU8(stage) || !r.ReadI32(status) || !r.ReadU16(length) || !r.ReadView(length, log)) {
    return Started::kDied;
  }
  if (r.ReadU16(length)) r.ReadView(length, cause);
  if (stage == kServerStage && status == kOk) return Started::kListening;
  if (stage == kServerStage && status == SystemError(EWOULDBLOCK)) return Started::kBusy;
  const char* dir = DataDirectory();
  if (stage == kExecStage) {
    LogFormat("Failed to start keyhost: (%s)\n", ErrorMsg(status));
    LogFormat("KeyHostRequest: cannot start the DB server for <%s>: keyhost: %s\n", dir, ErrorMsg(status));
  } else {
    const std::string where(log.begin(), log.end());
    const std::string why = cause.empty() ? ErrorMsg(status) : std::string(cause.begin(), cause.end());
    LogFormat("KeyHostRequest: the DB server for <%s> cannot serve: %s; see its log <%s>\n", dir, why.c_str(),
              where.c_str());
  }
  return Started::kFailed;
}

// Starts the database server program "keyhost" through PATH, detached, so
// that it leaves no zombie and inherits no descriptor but its report pipe,
// and waits for its report.
Started StartServer() {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Started::kUnknown;
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return Started::kUnknown;
  }
  if (child == 0) {
    // The server runs as the child of a process that ends at once, so it is
    // adopted and reaped by init, never left a zombie of the client.
    close(report[0]);
    setsid();
    pid_t server = fork();
    if (server == 0) ExecServer(report[1]);
    _exit(0);
  }
  close(report[1]);
  Reap(child);
  const Started started = JudgeReport(report[0]);
  close(report[0]);
  return started;
}

}  // namespace

int StartKeyHost() { return StartServer() == Started::kFailed ? kServerNotStarted : kOk; }

namespace {

// True while a server holds the single-server lock: one that is starting,
// serving or ending. A lock file this client cannot open tells nothing; a
// server started then settles the matter under the lock itself.
bool ServerHoldsLock(const std::string& socketPath) {
  int fd = open(ServerLockPath(socketPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// Starts the server when none answers: the socket file is missing, or it is
// left by a server that died (refused), and no server holds the lock. The
// started server replaces a stale socket file under that lock, so a live
// server's socket is never taken away; of servers started by racing clients
// only the one that takes the lock serves. kUnknown when nothing was started.
Started StartWhenAbsent(int err, const std::string& socketPath) {
  if ((err != ENOENT && err != ECONNREFUSED) || ServerHoldsLock(socketPath)) return Started::kUnknown;
  return StartServer();
}

// A new connection to the server. While no server runs or starts, one is
// started, again after a pause when the last one ended because another
// process held the database, and at once when it died before it listened
// (killed while it started), up to kStartsThatMayDie times; the retries wait
// for a server that is starting or busy. A server that cannot serve (it
// cannot be run, its data directory is unusable) ends the call at once.
int Connect(const std::string& path, int& connected) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int sock = NewClientSocket();
  if (sock < 0) {
    int err = errno;
    LogFormat("KeyHostRequest: sockd failure #1 <%d> <%s>\n", SystemError(err), strerror(err));
    return SystemError(err);
  }
  int err = ConnectTo(sock, address);
  if (err == 0) {
    connected = sock;
    return kOk;
  }
  close(sock);
  if (!Retryable(err)) {
    LogFormat("KeyHostRequest: socket connect failure 3 <%d> <%s> on %s%s\n", SystemError(err), strerror(err),
              path.c_str(),
              err == EACCES ? ": only the data directory's owner and the members of its group may use it" : "");
    return SystemError(err);
  }

  int attempts = 0;
  int died = 0;
  do {
    const Started started = StartWhenAbsent(err, path);
    if (started == Started::kFailed) return kServerNotStarted;
    if (started == Started::kDied && ++died == kStartsThatMayDie) {
      const char* dir = DataDirectory();
      LogFormat("KeyHostRequest: the DB server for <%s> ended before it listened, %d times; see its log "
                "<%s/keyhost.log>\n",
                dir, died, dir);
      return kServerNotStarted;
    }
    if (started != Started::kListening && started != Started::kDied) sleep(1);
    sock = NewClientSocket();
    if (sock < 0) {
      err = errno;
      LogFormat("KeyHostRequest: sockd failure #2 <%d> <%s>\n", SystemError(err), strerror(err));
      return SystemError(err);
    }
    err = ConnectTo(sock, address);
    if (err == 0) break;
    close(sock);
    if (!Retryable(err)) {
      LogFormat("KeyHostRequest: socket connect failure 1 <%d> <%s>\n", SystemError(err), strerror(err));
      return SystemError(err);
    }
    ++attempts;
  } while (attempts <= kMaxRetries);
  if (attempts != 0) LogFormat("%d connect() retries attempted\n", attempts);
  if (err != 0) {
    LogFormat("KeyHostRequest: socket connect failure 2 <%d> <%s>\n", kServerNotStarted, strerror(err));
    return kServerNotStarted;
  }
  connected = sock;
  return kOk;
}

// The calling thread's connection to the server, kept for the requests that
// follow. It is given up when the data directory changes, in a child process
// (the socket still belongs to the parent's conversation), once it has rested
// longer than the server would wait for it, and when the server has closed it.
class KeptConnection {
 public:
  KeptConnection() = default;
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection() { Drop(); }

  // The kept socket when it can carry a request to `path`, else -1. One
  // that the server has closed is found out by the request itself: it does
  // not leave, or is reset unread, and goes again on a new connection.
  int Take(const std::string& path) {
    if (sock_ >= 0 && (pid_ != CurrentProcessId() || path != path_ || Clock::now() - used_ > kKeptRest)) Drop();
    return sock_;
  }

  // Keeps `sock`, which has just reached `server` at `path`.
  void Keep(int sock, const std::string& path, const ServerProcess& server) {
    if (sock != sock_) {
      Drop();
      sock_ = sock;
      path_ = path;
      pid_ = CurrentProcessId();
      server_ = server;
    }
    used_ = Clock::now();
  }

  // The process at the other end of the kept socket.
  const ServerProcess& server() const { return server_; }

  void Drop() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Well inside the server's idle limit, so that the server never closes a
  // connection just as a request is sent on it.
  static constexpr auto kKeptRest = std::chrono::seconds(30);

  int sock_ = -1;
  std::string path_;
  pid_t pid_ = 0;
  ServerProcess server_;
  Clock::time_point used_;
};

KeptConnection& ThreadConnection() {
  thread_local KeptConnection kept;
  return kept;
}

// The server process at the other end of a connected socket.
ServerProcess PeerProcess(int sock) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) return {};
  std::optional<ProcessStat> stat = ReadProcessStat(cred.pid);
  return stat ? ServerProcess{cred.pid, stat->started} : ServerProcess{};
}

// One connection attempt: 0 and the socket, or the errno of the failure.
int ConnectOnce(const std::string& path, int& connected) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int sock = NewClientSocket();
  if (sock < 0) return errno;
  if (int err = ConnectTo(sock, address); err != 0) {
    close(sock);
    return err;
  }
  connected = sock;
  return 0;
}

// One exchange on the thread's kept connection, or on a new one. A request
// that failed to leave whole on the kept connection cannot have been served
// and goes once more, on a new connection; one that left is never sent
// again: its failure is the answer. A request bound to a server process
// goes only to that process (see KeyHostRequestTo).
int SocketRequest(Bytes request, MutableBytes reply, size_t& replyLen, ServerProcess& server) {
  std::string path;
  if (int status = MakeSocketPath(path); status != kOk) return status;
  const bool bound = server.known();
  KeptConnection& kept = ThreadConnection();
  ExchangeFailure failure;
  if (int sock = kept.Take(path); sock >= 0) {
    if (bound && kept.server() != server) return kUnknownClient;
    if (FramedExchange(sock, request, reply, replyLen, failure)) {
      kept.Keep(sock, path, kept.server());
      server = kept.server();
      return kOk;
    }
    kept.Drop();
    if (failure.requestSent && !failure.unread) return Reported(failure);
  }
  int sock = -1;
  if (bound) {
    if (ConnectOnce(path, sock) != 0) return kUnknownClient;
  } else if (int status = Connect(path, sock); status != kOk) {
    return status;
  }
  const ServerProcess reached = PeerProcess(sock);
  if (bound && reached != server) {
    kept.Keep(sock, path, reached);
    return kUnknownClient;
  }
  if (!FramedExchange(sock, request, reply, replyLen, failure)) {
    close(sock);
    return Reported(failure);
  }
  kept.Keep(sock, path, reached);
  server = reached;
  return kOk;
}

}  // namespace

int KeyHostRequest(Bytes request, MutableBytes reply, size_t& replyLen) {
  ServerProcess any;
  return KeyHostRequestTo(any, request, reply, replyLen);
}

void PrepareThreadConnection() { ThreadConnection(); }

int KeyHostRequestTo(ServerProcess& server, Bytes request, MutableBytes reply, size_t& replyLen) {
  replyLen = 0;
  int status;
  if (g_handler != nullptr) {
    status = server.known() ? kUnknownClient : g_handler(request, reply, replyLen);
  } else {
    status = SocketRequest(request, reply, replyLen, server);
  }
  // A failed exchange leaves its status where the server's would be.
  if (status != kOk) replyLen = WriteOpenReply(reply, OPEN_RPLY{RequestCodeOf(request), status, 0});
  return status;
}

}  // namespace guard
