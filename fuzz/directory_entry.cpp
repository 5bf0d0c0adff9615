// Directory entries come from a server that may lie: decode the attribute
// values as the directory returns them and check that whatever is accepted
// stays inside its fields and matches its stored digests.
//
// Input: records of one byte naming the attribute (its index among the
// twelve; any other value a name that differs only by case), a two-byte
// big-endian length and that many bytes of value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/status.h"
#include "pki/directory_entry.h"
#include "platform/crypto/digest.h"

namespace {

using guard::directory::kAttributeNames;

constexpr guard::directory::EntryRoom kRoom{512, 2048};

std::vector<guard::directory::FoundAttribute> Attributes(guard::Bytes rest) {
  std::vector<guard::directory::FoundAttribute> found;
  while (rest.size() >= 3) {
    const uint8_t which = rest[0];
    const size_t length = std::min<size_t>(static_cast<size_t>(rest[1]) << 8 | rest[2], rest.size() - 3);
    std::string name = which < kAttributeNames.size() ? kAttributeNames[which] : "PelorinePublicKey";
    found.push_back({std::move(name), std::string(reinterpret_cast<const char*>(rest.data() + 3), length)});
    rest = rest.subspan(3 + length);
  }
  return found;
}

bool Matches(guard::Bytes data, const unsigned char (&stored)[guard::crypto::kSha1Size]) {
  uint8_t digest[guard::crypto::kSha1Size];
  return guard::crypto::Digest(guard::crypto::EvpDigest::kSha1, data, digest) == guard::kOk &&
         std::memcmp(digest, stored, sizeof digest) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto found = Attributes(guard::Bytes(data, size));
  guard::directory::DirectoryEntry entry;
  guard::directory::EntryRoom needed;
  const int rc = guard::directory::ReadEntry("alice", found, kRoom, entry, needed);
  if (rc == guard::kOutputTooShort && needed.publicKey <= kRoom.publicKey &&
      needed.certificate <= 2 * kRoom.certificate) {
    std::abort();
  }
  if (rc != guard::kOk) return 0;
  if (entry.publicKey.size() > kRoom.publicKey || entry.certificate.size() > kRoom.certificate ||
      entry.signature.size() > guard::directory::kSignatureRoom ||
      !Matches(entry.publicKey, entry.attributes.PublicKeyHashValue) ||
      (!entry.certificate.empty() && !Matches(entry.certificate, entry.attributes.CertificateHashValue))) {
    std::abort();
  }
  return 0;
}
