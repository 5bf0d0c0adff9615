// The calling thread's context, as the calls of this library find it.
#pragma once

#include "area/data_area.h"

namespace guard::api {

// The calling thread's data area, or NULL when the thread has no context.
PPLRDAT ThreadContext();

}  // namespace guard::api
