// Which failures are this system's own: it could not do its part (memory,
// thread storage, the key server and its database, the file system, the
// code-page tables), whatever it was given. A message that meets one is not
// to blame for it and stays where it is; only a message that fails its own
// check is set aside.
#pragma once

namespace guard {

bool IsLocalFailure(int status);

}  // namespace guard
