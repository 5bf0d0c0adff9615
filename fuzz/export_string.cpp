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

void CheckRoundTrip(const guard::ExportedUser& user) {
  std::vector<uint8_t> written(1024);
  size_t length = 0;
  if (guard::WriteExportString(user, written, length) != guard::kOk) std::abort();
  guard::ExportedUser again;
  size_t againLength = 0;
  if (guard::ReadExportString(guard::Bytes(written).first(length), again, againLength) != guard::kOk ||
      againLength != length || std::strcmp(again.user_id.data(), user.user_id.data()) != 0 ||
      again.publ_klen != user.publ_klen ||
      std::memcmp(again.publ_key.data(), user.publ_key.data(), again.publ_key.size()) != 0 ||
      again.createDate != user.createDate || again.expireDate != user.expireDate ||
      again.rsaModulusSize != user.rsaModulusSize || again.chrSetID != user.chrSetID) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guard::Bytes rest(data, size);
  while (!rest.empty()) {
    guard::ExportedUser user;
    size_t length = 0;
    if (guard::ReadExportString(rest, user, length) != guard::kOk) break;
    if (length == 0 || length > rest.size()) std::abort();
    CheckRoundTrip(user);
    rest = rest.subspan(length);
  }
  return 0;
}
