// Loopback sockets for the tests' relays and listeners.
#pragma once

namespace guard::testing {

// A stream socket connected to 127.0.0.1:`port`, or -1.
int ConnectToLoopback(int port);

}  // namespace guard::testing
