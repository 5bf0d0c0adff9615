/*
 * Stores fuzz seeds as files below a corpus root and builds their bytes. SetCorpusRoot has to run
 * before the first Save, because an empty root leaves the paths relative to the working directory.
 * Written and Made fill a buffer of the given size and cut it to the length used. A failed save or
 * builder ends the process, so callers get no status to check.
 */
#include "fuzz/seeds/seed_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace guard::seeds {
namespace {

std::filesystem::path g_root;

}  // namespace

void SetCorpusRoot(const std::filesystem::path& root) { g_root = root; }

void Save(const std::string& target, const std::string& name, const Seed& bytes) {
  std::filesystem::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

Seed Written(size_t size, const std::function<bool(ByteWriter&)>& write) {
  Seed bytes(size);
  ByteWriter out(bytes);
  if (!write(out)) std::abort();
  bytes.resize(out.written());
  return bytes;
}

Seed Made(size_t size, const std::function<int(unsigned char*, long*)>& make) {
  Seed out(size);
  long length = static_cast<long>(out.size());
  if (const int rc = make(out.data(), &length); rc != 0) {
    std::fprintf(stderr, "fuzz_seed_writer: a builder failed with %d\n", rc);
    std::exit(1);
  }
  out.resize(static_cast<size_t>(length));
  return out;
}

Seed operator+(Seed a, const Seed& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Braces make a one-byte seed; Seed(selector) would give that many zero bytes.
Seed Tagged(uint8_t selector, const Seed& body) { return Seed{selector} + body; }

// A file that cannot be opened gives an empty seed.
Seed FileContent(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace guard::seeds
