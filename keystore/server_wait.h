// Waiting for the database server within a limit, for a caller that must not
// hang on a server gone for good: a channel start, whose partner waits on it
// while the client's own connection would retry for minutes.
#pragma once

namespace guard {

// Waits at most `limitSeconds` for the database server of the data directory
// to take connections on its socket, starting it once when none serves (as
// a client does); 0, or 1544 with the reason logged.
int AwaitKeyHost(int limitSeconds);

// True when a database server takes connections on the data directory's
// socket now; no server is started.
bool KeyHostAnswers();

}  // namespace guard
