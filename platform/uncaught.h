// The last resort of every program's main: an exception that reached it is
// reported on standard error and the program ends with its failure status,
// never with an abort (and after the destructors of main's scope have wiped
// what they hold).
#pragma once

#include <cstdio>
#include <exception>
#include <new>

namespace guard {

// Call only from a catch block. Returns `status`.
inline int ReportUncaught(const char* program, int status) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "\n%s: out of memory, ended.\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\n%s: ended by an unexpected error: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "\n%s: ended by an unexpected error.\n", program);
  }
  std::fflush(nullptr);
  return status;
}

}  // namespace guard
