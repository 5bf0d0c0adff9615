// The body of every PLR_ call runs through here: no exception leaves it (a
// failed allocation is 1025), and the call takes the process environment as
// it stands when the call begins, so that its settings are looked up once a
// call rather than at every use.
#pragma once

#include <utility>

#include "core/env/environment.h"
#include "protect/c_boundary.h"

namespace guard::api {

template <typename Body>
int Call(Body&& body) noexcept {
  env::CallView view;
  return protect::WithoutExceptions(std::forward<Body>(body));
}

}  // namespace guard::api
