// A program for the trigger monitor to start: writes its first argument (the
// character trigger message) to the file named by its second.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 3;
  size_t len = std::strlen(argv[1]);
  bool ok = std::fwrite(argv[1], 1, len, out) == len;
  return (std::fclose(out) == 0 && ok) ? 0 : 4;
}
