// Export strings come from other systems: parse a payload of strings back to
// back as registration does, and check that whatever parses writes back to a
// string that parses to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "keystore/export_string.h"

namespace {

bool SameExportedValues(const guard::UREC& a, const guard::UREC& b) {
  return std::strcmp(a.user_id, b.user_id) == 0 && a.publ_klen == b.publ_klen &&
         std::memcmp(a.publ_key, b.publ_key, sizeof a.publ_key) == 0 && a.createDate == b.createDate &&
         a.expireDate == b.expireDate && a.rsaModulusSize == b.rsaModulusSize && a.chrSetID == b.chrSetID;
}

void CheckRoundTrip(const guard::UREC& user) {
  std::vector<uint8_t> written(1024);
  size_t length = 0;
  if (guard::ConvUrecToStr(user, written, length) != guard::kOk) std::abort();
  guard::UREC again{};
  size_t againLength = 0;
  if (guard::ConvStrToUrec(again, guard::Bytes(written).first(length), againLength) != guard::kOk ||
      againLength != length || !SameExportedValues(user, again)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guard::Bytes rest(data, size);
  while (!rest.empty()) {
    guard::UREC user{};
    size_t length = 0;
    if (guard::ConvStrToUrec(user, rest, length) != guard::kOk) break;
    if (length == 0 || length > rest.size()) std::abort();
    CheckRoundTrip(user);
    rest = rest.subspan(length);
  }
  return 0;
}
