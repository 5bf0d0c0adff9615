// The start-up banner of the programs.
#pragma once

extern "C" {

// Writes the product name and build identifier to standard output; called
// before a program's first other output.
void print_copyright(void);

}  // extern "C"
