// The connection of one OCSP exchange, made and waited on by this layer
// rather than by the HTTP client, so that it keeps to the exchange's
// deadline to the millisecond: the client counts its time-outs in whole
// seconds, and its own retries of a refused connection wait in steps of up
// to a second past them.
#pragma once

#include <chrono>
#include <string>

namespace guard::certs {

using Deadline = std::chrono::steady_clock::time_point;

// A connected TCP socket (non-blocking, close-on-exec) to host:port, or -1.
// A refused connection is tried again, a tenth of a second apart, until the
// deadline; no wait goes past it.
int ConnectBy(const std::string& host, const std::string& port, Deadline deadline);
// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), never past the
// deadline: poll's count, 0 when the deadline came first, -1 on an error.
int AwaitReady(int fd, short events, Deadline deadline);

}  // namespace guard::certs
