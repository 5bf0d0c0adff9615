// Output of the sample programs. They open no log file: everything they
// report goes to standard output, unchanged and without added line ends.
#pragma once

extern "C" {
// Formats like printf, writes to standard output and flushes it.
void SampleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
