// A user's private key leaves no copy in the memory of a process that signed
// with it once the context is destroyed, or once the thread that signed has
// ended: neither the key's encoding nor the toolkit's numbers, in memory in
// use or in memory freed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "area/data_area.h"
#include "core/bytes.h"
#include "core/status.h"
#include "guard_api.h"
#include "keystore/key_lookup.h"
#include "tests/api/api_users.h"
#include "tests/support/child_process.h"
#include "tests/support/sanitizer.h"

namespace guard {
namespace {

using testing::kSigner;

// Bytes of the private exponent looked for, never kept in clear here: every
// byte is stored XORed with kMask and compared the same way.
constexpr size_t kNeedle = 32;
constexpr uint8_t kMask = 0xA5;
using Needle = std::array<uint8_t, kNeedle>;

// One DER element: its tag and its contents; false past the end.
bool Element(ByteReader& in, uint8_t& tag, Bytes& contents) {
  uint8_t first = 0;
  if (!in.ReadU8(tag) || !in.ReadU8(first)) return false;
  size_t length = first;
  if (first & 0x80) {
    length = 0;
    for (int n = first & 0x7F; n > 0; --n) {
      uint8_t byte = 0;
      if (!in.ReadU8(byte)) return false;
      length = length << 8 | byte;
    }
  }
  return in.ReadView(length, contents);
}

// The private exponent of a PKCS #8 RSA key: the fourth INTEGER of the
// RSAPrivateKey inside its OCTET STRING.
Bytes PrivateExponent(Bytes pkcs8) {
  ByteReader outer(pkcs8);
  uint8_t tag = 0;
  Bytes info, item, key, numbers;
  if (!Element(outer, tag, info)) return {};
  ByteReader fields(info);
  if (!Element(fields, tag, item) || !Element(fields, tag, item) || !Element(fields, tag, key)) return {};
  ByteReader rsa(key);
  if (!Element(rsa, tag, numbers)) return {};
  ByteReader integers(numbers);
  for (int i = 0; i < 4; ++i) {
    if (!Element(integers, tag, item)) return {};
  }
  return item;
}

// The signer's exponent bytes, masked, read in a process of their own so
// that the scanning process never held them.
bool MaskedExponent(Needle& needle) {
  const testing::ChildResult child = testing::RunInChild([] {
    PPLRDAT area = nullptr;
    SetStaticArea(&area, 0);
    std::vector<unsigned char> key(2048);
    int length = 0;
    if (GetPrivateKey(kSigner.id, kSigner.password, key.data(), &length, nullptr) != kOk) return 1;
    const Bytes d = PrivateExponent(Bytes(key.data(), static_cast<size_t>(length)));
    if (d.size() < 2 * kNeedle) return 2;
    for (size_t i = 0; i < kNeedle; ++i) std::printf("%02x", d[d.size() / 2 + i] ^ kMask);
    return 0;
  });
  if (child.exit_code != 0 || child.output.size() != 2 * kNeedle) return false;
  for (size_t i = 0; i < kNeedle; ++i) {
    needle[i] = static_cast<uint8_t>(std::stoi(child.output.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

struct Copies {
  int bigEndian = 0;
  int littleEndian = 0;
};

bool Matches(const uint8_t* at, const Needle& needle, bool reversed) {
  for (size_t i = 0; i < kNeedle; ++i) {
    if ((at[i] ^ kMask) != needle[reversed ? kNeedle - 1 - i : i]) return false;
  }
  return true;
}

// Every readable mapping of this process, read through /proc/self/mem so that
// pages that cannot be read are passed over; the scan's own buffer, outside
// the heap, is left out.
Copies Scan(const Needle& needle) {
  constexpr size_t kChunk = 1 << 20;
  static uint8_t* buffer = static_cast<uint8_t*>(
      mmap(nullptr, kChunk + kNeedle, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  Copies found;
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const auto own = reinterpret_cast<unsigned long>(buffer);
    if (own >= start && own < end) continue;
    for (unsigned long at = start; at < end; at += kChunk) {
      const size_t want = std::min<unsigned long>(kChunk + kNeedle - 1, end - at);
      const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(kNeedle)) continue;
      const size_t last = std::min<size_t>(static_cast<size_t>(got) - kNeedle, kChunk - 1);
      for (size_t i = 0; i <= last; ++i) {
        if (Matches(buffer + i, needle, false)) ++found.bigEndian;
        if (Matches(buffer + i, needle, true)) ++found.littleEndian;
      }
    }
  }
  close(mem);
  return found;
}

// Creates a context on the calling thread and signs three times as the signer.
bool SignThreeTimes(PLR_APICONTEXT& context) {
  if (PLR_CreateAPIContext(&context) != 0) return false;
  for (int i = 0; i < 3; ++i) {
    unsigned char out[2048];
    PLRLONG length = sizeof out;
    if (PLR_Sign(kSigner.id, kSigner.password, "order 42", 8, out, &length) != 0) return false;
  }
  return true;
}

class PrivateKeyCopies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::StartApiUsers(); }
  static void TearDownTestSuite() { testing::StopApiUsers(); }
};

TEST_F(PrivateKeyCopies, NoneAfterTheContextIsDestroyedOrTheThreadHasEnded) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory is too large to scan";
  Needle needle{};
  ASSERT_TRUE(MaskedExponent(needle));
  const auto child = testing::RunInChild([&] {
    const auto report = [&](const char* when) {
      const Copies copies = Scan(needle);
      std::printf("%s: %d/%d\n", when, copies.bigEndian, copies.littleEndian);
      return copies.bigEndian + copies.littleEndian;
    };
    int left = report("before");
    PLR_APICONTEXT context{};
    if (!SignThreeTimes(context)) return 1;
    const int whileKept = report("signed");
    PLR_DestroyAPIContext(&context);
    left += report("destroyed");
    bool signedThere = false;
    std::thread([&] {
      PLR_APICONTEXT own{};
      signedThere = SignThreeTimes(own);
    }).join();
    if (!signedThere) return 1;
    left += report("thread ended");
    std::fflush(stdout);
    return whileKept > 0 && left == 0 ? 0 : 2;
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

}  // namespace
}  // namespace guard
