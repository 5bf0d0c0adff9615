// How the sample programs name a protected message's outermost trailer: its
// kind and the user it names (the signer, or the recipient).
#pragma once

#include "guard_api.h"

namespace guard::samples {

// Logs "Message has <kind> trailer - signed by|encrypted for <user>".
void ReportTrailer(const TRAILER_INFO& info);

}  // namespace guard::samples
