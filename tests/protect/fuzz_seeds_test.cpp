// The committed seeds of the analysis fuzz target stay what they claim to be:
// valid messages of every type that their receivers open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "area/data_area.h"
#include "fuzz/analyze_msg_keys.h"
#include "pki/cert_context.h"
#include "protect/analyze.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

TEST(AnalyzeFuzzSeeds, EveryTypeIsThereAndOpens) {
  // Embedded certificates are checked against the certificate databases of
  // the thread's context.
  testing::TempDir dir;
  setenv("PLRSDIR", dir.path().c_str(), 1);
  CERTC_CTX ctx = nullptr;
  ASSERT_EQ(SetDefaultContext(&ctx), kOk);
  fuzzing::FixedKeys keys;
  SetKeySource(&keys);
  std::set<int32_t> types;
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(GUARD_SOURCE_DIR "/fuzz/corpus/analyze_msg")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<unsigned char> msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t dot = name.find('.');
    const size_t second = name.find('.', dot + 1);
    ASSERT_NE(second, std::string::npos);
    const int32_t appID = name.compare(0, dot, "NODE") == 0 ? kAnchorNode : kAnchorAppl;
    const std::string receiver = name.substr(dot + 1, second - dot - 1);
    const size_t dash = name.rfind('-');
    const int expected = dash != std::string::npos && std::isdigit(static_cast<unsigned char>(name[dash + 1]))
                             ? std::stoi(name.substr(dash + 1))
                             : kOk;
    TRAILER tr;
    ASSERT_EQ(GetTrailer(appID, msg.data(), static_cast<long>(msg.size()), &tr), kOk);
    types.insert(tr.type);
    std::vector<unsigned char> out(msg.size());
    long len = static_cast<long>(out.size());
    ASSERT_EQ(AnalyzeMsg(appID, receiver.c_str(), fuzzing::kPassword, msg.data(), static_cast<long>(msg.size()),
                         out.data(), &len, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              expected);
    if (expected == kOk) {
      EXPECT_EQ(std::string(out.begin(), out.begin() + len), fuzzing::kSeedText);
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 10u);
  EXPECT_EQ(types, (std::set<int32_t>{256, 257, 258, 259, 260}));
  SetKeySource(nullptr);
  DeleteThreadStorage();
  unsetenv("PLRSDIR");
}

}  // namespace
}  // namespace guard
