// Feeds arbitrary bytes to the receiver's analysis as every receiver would:
// an application and an exit, the intended receiver and another user, with
// key reuse on. The seeds are valid messages of every type for these users
// (fuzz/analyze_msg_keys.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "area/data_area.h"
#include "fuzz/analyze_msg_keys.h"
#include "protect/analyze.h"
#include "protect/keyreuse_ops.h"

namespace {

guard::fuzzing::FixedKeys g_keys;

bool Prepare() {
  PPLRDAT area = nullptr;
  if (SetStaticArea(&area, 0) != 0) return false;
  AllocateKeyReuseAreas(&area->KeyReuseData);
  AllocateKeyReuseAreas(&area->HMACKeyReuseData);
  guard::SetKeySource(&g_keys);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Prepare();
  if (!ready) return 0;
  // An exact copy, so that a read past the message is a read past the heap block.
  const std::vector<uint8_t> msg(data, data + size);
  std::vector<uint8_t> out(size + 64);
  struct Receiver {
    int32_t appID;
    const char* user;
  } receivers[] = {{guard::kAnchorAppl, guard::fuzzing::kReceiver}, {guard::kAnchorNode, "FUZZ800"}};
  for (const Receiver& r : receivers) {
    long len = static_cast<long>(out.size());
    AnalyzeMsg(r.appID, r.user, guard::fuzzing::kPassword, msg.data(), static_cast<long>(msg.size()), out.data(),
               &len, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return 0;
}
