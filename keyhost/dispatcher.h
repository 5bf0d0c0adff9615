// The database server's request dispatcher.
//
// It serves one request record against the process's storage engine and
// builds the reply. The socket loop calls it for every connection, and the
// client API of this process calls it directly (installed as the in-process
// request handler), so that the server's own key code never talks to itself
// over the socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <future>

#include "core/bytes.h"
#include "keyhost/handles.h"

namespace guard::keyhost {

// Serves one request of the process `caller` (named once per connection: the
// peer stays the same) and returns the length of the
// reply written to `reply` (which must hold a DB_RPLY). A handle opened
// belongs to the caller: when the handle table runs full, or the caller holds
// its full share, handles left behind are taken back first. A refresh request
// waits here for its refresh (never ask for one on the refresh's own thread).
size_t Dispatch(Bytes request, MutableBytes reply, const HandleOwner& caller);

// The directory refresh asked for by a client: the socket loop does not
// serve it in turn, but asks for it on the refresh thread and answers once
// it has ended, serving other requests meanwhile.
//
// True for a whole, well-formed refresh request (request 96).
bool IsRefreshRequest(Bytes request);
// The status of a refresh that begins after this call. It runs on the
// refresh thread once the one under way (the refresh at the first request,
// say) has ended; refreshes asked for meanwhile share it.
std::shared_future<int> AskRefresh();
// The reply to a refresh request whose refresh ended with `status`.
size_t RefreshReply(MutableBytes reply, int status);
// Readable (an eventfd, or -1 when none could be made) once a refresh has
// ended; read it to clear it.
int RefreshEndedEvent();

// The in-process request handler: Dispatch with the transport's contract.
int DispatchInProcess(Bytes request, MutableBytes reply, size_t& replyLen);

// Cleared by a shutdown request; the accept loop runs while it is set.
bool KeepServing();

// The server ends (a signal, or a shutdown request, which calls it): the
// directory refresh under way is stopped, ending its directory operation
// under way, and from now on every request of the process's own (the
// refresh's) is refused with 1280 + ECANCELED, so that nothing changes
// after it.
void StopServing();

// Stops the directory refresh under way, waits for it to end (at once: its
// directory operation is abandoned) and ends the refresh thread; one asked
// for and not yet begun does not run.
void FinishRefresh();

// Writes a line break and the local time in ctime form through the rotating
// log call.
void LogTime();

// Debug lines of the dispatcher and the engine.
void SetDebugLogging(bool on);
bool DebugLogging();

}  // namespace guard::keyhost
