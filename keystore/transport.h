// Transport of database requests: framed exchanges over a UNIX-domain stream
// connection to the database server, which each thread keeps for its next
// requests, or an in-process request handler.
//
// Inside the database server (and the converter) the client API must not talk
// to a socket: the program installs its own handler, and every request goes
// straight to it with the same contract as the socket exchange.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.h"

namespace guard {

// Performs one exchange. Returns 0 when it worked (the server's own status is
// then in the reply) or a transport status; `replyLen` receives the length of
// the reply written into `reply`.
using RequestHandler = int (*)(Bytes request, MutableBytes reply, size_t& replyLen);

// Installs the in-process handler (nullptr restores the socket transport).
void SetKeyHostRequestHandler(RequestHandler handler);

// Set in the database server: the key code then keeps no database key or
// cached record, and reaches the engine only through the installed handler
// (the server's dispatcher, the engine's one owner).
extern int KeyHostFlag;

// A failed exchange also leaves its status as the reply's rcode (a 12-byte
// reply), as a server's refusal would.
int KeyHostRequest(Bytes request, MutableBytes reply, size_t& replyLen);

// A database server process, told apart from a later one that reuses its
// number by the time it started; pid 0 when not known.
struct ServerProcess {
  pid_t pid = 0;
  uint64_t started = 0;
  bool known() const { return pid != 0; }
  bool operator==(const ServerProcess&) const = default;
};

// KeyHostRequest for a request that names a handle of one server process.
// With `server` known the request goes only to that process: on the thread's
// kept connection when it reaches that process, else on one new connection,
// never starting a server or waiting for one; when it cannot reach that
// process (it has ended, and its handles with it) nothing is sent and the
// status is 1047, as for a handle the server does not know. With `server`
// not known the request goes as KeyHostRequest sends it and `server`
// receives the process that answered (not known for the in-process handler,
// or when the kernel does not name the peer).
int KeyHostRequestTo(ServerProcess& server, Bytes request, MutableBytes reply, size_t& replyLen);

// Makes the calling thread's connection state now, so that a thread-local
// object made afterwards that sends requests when the thread ends is
// destroyed first and still finds it.
void PrepareThreadConnection();

// One framed exchange on a connected socket: the 4-byte big-endian length and
// the request, then the reply's length and the reply. A reply longer than
// `reply` is refused like a short read.
int ProcessIt(int sock, Bytes request, MutableBytes reply, size_t& replyLen);

// Transfer exactly `length` bytes: 0, or -1 (errno set; ECONNRESET when the
// peer closed early). Writes never raise SIGPIPE.
int ReadSocket(int sock, void* buffer, size_t length);
int WriteSocket(int sock, const void* buffer, size_t length);

// The server's socket: the data directory, a slash and "plr.keyhost". 1110
// when the path does not fit a socket address.
int MakeSocketPath(std::string& path);

// The single-server lock beside the socket: a serving database server holds
// it exclusively for as long as it lives.
std::string ServerLockPath(const std::string& socketPath);

// Starts the database server program "keyhost" through PATH, detached, so
// that it leaves no zombie and inherits no descriptor but the pipe on which
// it reports how its start went, and waits for that report (at most a few
// seconds). 1544 when the server cannot serve, with the reason logged.
int StartKeyHost();

// The environment entry that names, to a server a client started, the
// descriptor of that report.
inline constexpr const char* kStartReportEntry = "PLR_KEYHOST_START_REPORT";
// In the server: takes the report's descriptor from the environment (-1
// when the server was not started by a client), and removes the entry.
int TakeStartReport();
// In the server: tells the client how the start went, once, and closes the
// descriptor: 0 once it listens, 1280 + EWOULDBLOCK when another server or
// process holds the database, else the status it ends with; `log` is where
// its own lines are, and `cause`, when given, says in words why it cannot
// serve. Nothing when `fd` is -1.
void SendStartReport(int& fd, int status, const std::string& log, const std::string& cause = {});

// Send and receive time-out of the client's sockets, in seconds.
inline constexpr int kClientSocketTimeout = 60;

}  // namespace guard
