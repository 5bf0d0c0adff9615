// The start-up banner of the programs.
#pragma once

extern "C" {

// Writes the product name and build identifier to standard output; called
// before a program's first other output.
void print_copyright(void);

}  // extern "C"

namespace guard {

// The banner's text, for a program whose output goes to its log.
const char* BannerText();

}  // namespace guard
