#include "exits/exit_call.h"

#include "keystore/key_lookup.h"

namespace guard::exits {

// Inside an exit the private keys are taken without a password.
ExitCall::ExitCall() : keys_(isExit) { isExit = 1; }

ExitCall::~ExitCall() { isExit = keys_; }

}  // namespace guard::exits
