// How a floor below the per-thread data area reaches its own part of it.
//
// The data area (area/data_area.h) gathers the state of every service, so it
// sits above them all and none of them includes it. Instead each service
// declares a view of the area: a struct of references to the fields it reads
// and keeps there. It asks for the calling thread's view (in the exits, its
// channel's) through this lookup, which the data area installs for every view
// when the library loads.
#pragma once

#include <optional>

#include "core/status.h"

namespace guard {

template <typename View>
class AreaLookup {
 public:
  // allocateFlag as for SetStaticArea: 0 creates a missing thread area, 1
  // only looks one up. 0 with the view, or the reason there is none.
  using Function = int (*)(int allocateFlag, std::optional<View>& view);

  static void Install(Function lookup) { lookup_ = lookup; }

  static int Find(int allocateFlag, std::optional<View>& view) {
    view.reset();
    return lookup_ != nullptr ? lookup_(allocateFlag, view) : kThreadStorageUnavailable;
  }

 private:
  static inline Function lookup_ = nullptr;
};

}  // namespace guard
