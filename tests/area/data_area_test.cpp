#include "area/data_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "keystore/record_cache.h"
#include "tests/core/exit_records.h"

namespace {

using ::testing::HasSubstr;
using guard::testing::ChannelDefinition;
using guard::testing::ExitParms;

constexpr size_t kTail = sizeof(MQCD::SecurityUserData) - guard::kExitControlSize;

// Runs `body` on a new thread, which starts without a data area.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

bool IsZeroed(const PLRDAT& area) {
  const std::vector<char> zeros(sizeof area, 0);
  return std::memcmp(&area, zeros.data(), sizeof area) == 0;
}

std::string Tail(const MQCD& definition) {
  return std::string(definition.SecurityUserData + kTail, guard::kExitControlSize);
}

PPLRDAT TailAddress(const MQCD& definition) {
  PPLRDAT area = nullptr;
  std::memcpy(&area, definition.SecurityUserData + kTail + 4, sizeof area);
  return area;
}

MQCD Definition(const std::string& userData) { return ChannelDefinition("TO.QM2", userData); }

// One channel end as its exits see it on the channel agent's thread.
class ChannelEnd {
 public:
  explicit ChannelEnd(MQCD& definition) : definition_(definition) {
    EXPECT_EQ(SetStaticArea(&thread_, 0), 0);
  }

  // An exit call: routes the thread area to the channel and asks for the area.
  int Call(MQCXP& parms, PPLRDAT& area) {
    thread_->pChannelDefinition = &definition_;
    thread_->pChannelExitParms = &parms;
    return SetStaticArea(&area, 1);
  }

  void Terminate(MQCXP& parms) {
    parms.ExitReason = MQXR_TERM;
    thread_->pChannelExitParms = &parms;
    FreePLRDataStg(&thread_->pChannelDefinition, &parms);
  }

  // Drops the route and the thread area (after a refused control record).
  void Leave() {
    thread_->pChannelDefinition = nullptr;
    EXPECT_EQ(DeleteThreadStorage(), 0);
  }

 private:
  MQCD& definition_;
  PPLRDAT thread_ = nullptr;
};

TEST(ThreadArea, TwoThreadsGetSeparateZeroedAreas) {
  PPLRDAT areas[2] = {nullptr, nullptr};
  bool kept[2] = {false, false};
  std::latch created(2);
  std::latch compared(2);
  auto work = [&](int i) {
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 0), 0);
    EXPECT_TRUE(IsZeroed(*area));
    area->PLRExitStatus = 100 + i;
    area->pCachedRecords = GetThreadHeapStorage(64);
    area->pCachedRecords = ExtendThreadHeapStorage(area->pCachedRecords, 4096);
    areas[i] = area;
    created.arrive_and_wait();
    PPLRDAT again = nullptr;
    EXPECT_EQ(SetStaticArea(&again, 1), 0);
    kept[i] = again == area && again->PLRExitStatus == 100 + i;
    compared.arrive_and_wait();
    EXPECT_EQ(DeleteThreadStorage(), 0);
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  EXPECT_NE(areas[0], areas[1]);
  EXPECT_TRUE(kept[0]);
  EXPECT_TRUE(kept[1]);
}

TEST(ThreadArea, LookupOnlyOnAFreshThreadCreatesNothing) {
  OnFreshThread([] {
    PPLRDAT area = reinterpret_cast<PPLRDAT>(&area);
    EXPECT_EQ(SetStaticArea(&area, 1), guard::kNoThreadStorage);
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(SetStaticArea(&area, 1), guard::kNoThreadStorage);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DeleteThreadStorage(), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("DeleteThreadStorage: no thread stg to free (based on key "));

    ASSERT_EQ(SetStaticArea(&area, 0), 0);
    EXPECT_TRUE(IsZeroed(*area));
    EXPECT_EQ(DeleteThreadStorage(), 0);
    EXPECT_EQ(SetStaticArea(&area, 1), guard::kNoThreadStorage);
  });
}

TEST(ThreadArea, FreeingTheThreadsOwnAreaClearsTheKey) {
  OnFreshThread([] {
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 0), 0);
    area->PLRExitDebug = 1;
    area->pCachedRecords = GetThreadHeapStorage(32);
    ::testing::internal::CaptureStdout();
    FreeThreadStorage(area);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("Freeing thread-level storage for thread "));
    EXPECT_THAT(printed, HasSubstr("Thread storage freed at "));
    EXPECT_EQ(SetStaticArea(&area, 1), guard::kNoThreadStorage);
  });
}

struct UserDataCase {
  const char* label;
  std::string userData;  // all 32 bytes
  bool established;
};

void PrintTo(const UserDataCase& c, std::ostream* out) { *out << c.label; }

std::string UserData(const std::string& head, const std::string& tail) {
  std::string data = head;
  data.resize(kTail, ' ');
  return data + tail;
}

std::string ForgedControl() {
  std::string tail = "PLRE";
  const PLRDAT* unknown = reinterpret_cast<const PLRDAT*>(0x1000);
  tail.append(reinterpret_cast<const char*>(&unknown), sizeof unknown);
  return tail;
}

class SecurityUserData : public ::testing::TestWithParam<UserDataCase> {};

TEST_P(SecurityUserData, TailDecidesTheControlRecord) {
  const UserDataCase& c = GetParam();
  OnFreshThread([&] {
    MQCD definition = Definition(c.userData);
    ChannelEnd end(definition);
    MQCXP parms = ExitParms(MQXT_CHANNEL_SEC_EXIT, MQXR_INIT);
    PPLRDAT area = nullptr;
    ::testing::internal::CaptureStdout();
    const int rc = end.Call(parms, area);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The caller's own bytes in front of the record are never touched.
    EXPECT_EQ(std::string(definition.SecurityUserData, kTail), c.userData.substr(0, kTail));
    if (c.established) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(Tail(definition).substr(0, 4), "PLRE");
      EXPECT_EQ(TailAddress(definition), area);
      EXPECT_EQ(area->activeExitFlag, 1);
      EXPECT_EQ(printed, "");
      end.Terminate(parms);
      EXPECT_EQ(Tail(definition), std::string(guard::kExitControlSize, '\0'));
    } else {
      EXPECT_EQ(rc, guard::kGetPlrDataPtrFailed);
      EXPECT_EQ(area, nullptr);
      EXPECT_EQ(Tail(definition), c.userData.substr(kTail));
      EXPECT_THAT(printed, HasSubstr("\nSecurity user data exit control area can't be established - More than 20 "
                                     "bytes\nof user data passed to Security Exit."));
      EXPECT_THAT(printed, HasSubstr("\nThe last 12 bytes of Channel Definition field SecurityUserData must be "
                                     "reserved\nfor Lumivar Secure use\n\n"));
      EXPECT_THAT(printed, HasSubstr("\n\tChannel Definition SecurityUserData = <" + c.userData.substr(0, 20)));
      end.Leave();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Tails, SecurityUserData,
    ::testing::Values(UserDataCase{"blanks", UserData("OWNDATA", std::string(12, ' ')), true},
                      UserDataCase{"zeros", UserData("OWNDATA", std::string(12, '\0')), true},
                      UserDataCase{"foreign_text", UserData("OWNDATA", "SOMEOTHERUSE"), false},
                      UserDataCase{"half_blank", UserData("OWNDATA", "XY" + std::string(10, ' ')), false},
                      UserDataCase{"unknown_address", UserData("OWNDATA", ForgedControl()), false}),
    [](const ::testing::TestParamInfo<UserDataCase>& info) { return std::string(info.param.label); });

TEST(ChannelArea, ExitsShareOneAreaFreedWhenTheLastTerminates) {
  OnFreshThread([] {
    MQCD definition = Definition(std::string(32, ' '));
    ChannelEnd end(definition);
    MQCXP security = ExitParms(MQXT_CHANNEL_SEC_EXIT, MQXR_INIT);
    MQCXP message = ExitParms(MQXT_CHANNEL_MSG_EXIT, MQXR_INIT);

    PPLRDAT first = nullptr;
    ASSERT_EQ(end.Call(security, first), 0);
    PPLRDAT second = nullptr;
    ASSERT_EQ(end.Call(message, second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->activeExitFlag, 1 | 2);
    first->pCachedRecords = GetThreadHeapStorage(128);

    // The message exit ends; the security exit still holds the area.
    end.Terminate(message);
    EXPECT_EQ(first->activeExitFlag, 1);
    const std::string established = Tail(definition);
    EXPECT_EQ(established.substr(0, 4), "PLRE");
    EXPECT_EQ(TailAddress(definition), first);
    PPLRDAT still = nullptr;
    ASSERT_EQ(end.Call(security, still), 0);
    EXPECT_EQ(still, first);

    // The last exit ends: the area goes, with the thread area, and the
    // record returns to zeros.
    end.Terminate(security);
    EXPECT_EQ(Tail(definition), std::string(guard::kExitControlSize, '\0'));
    PPLRDAT none = nullptr;
    EXPECT_EQ(SetStaticArea(&none, 1), guard::kNoThreadStorage);

    // A stale copy of the record names an area that is gone: refused.
    std::memcpy(definition.SecurityUserData + kTail, established.data(), established.size());
    ChannelEnd stale(definition);
    ::testing::internal::CaptureStdout();
    PPLRDAT refused = nullptr;
    EXPECT_EQ(stale.Call(security, refused), guard::kGetPlrDataPtrFailed);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("can't be established"));
    stale.Leave();
  });
}

TEST(ChannelArea, RestartedChannelBuildsANewArea) {
  OnFreshThread([] {
    MQCD definition = Definition(std::string(32, '\0'));
    for (int run = 0; run < 2; ++run) {
      ChannelEnd end(definition);
      MQCXP receive = ExitParms(MQXT_CHANNEL_RCV_EXIT, MQXR_INIT);
      PPLRDAT area = nullptr;
      ASSERT_EQ(end.Call(receive, area), 0);
      EXPECT_EQ(area->activeExitFlag, 8);
      EXPECT_EQ(TailAddress(definition), area);
      end.Terminate(receive);
      EXPECT_EQ(Tail(definition), std::string(guard::kExitControlSize, '\0'));
    }
  });
}

TEST(ChannelArea, OtherReasonsAndUnknownExitsSetNoBit) {
  OnFreshThread([] {
    MQCD definition = Definition(std::string(32, ' '));
    ChannelEnd end(definition);
    MQCXP message = ExitParms(MQXT_CHANNEL_MSG_EXIT, MQXR_MSG);
    MQCXP unknown = ExitParms(99, MQXR_INIT);
    MQCXP autoDef = ExitParms(MQXT_CHANNEL_AUTO_DEF_EXIT, MQXR_INIT);
    PPLRDAT area = nullptr;
    ASSERT_EQ(end.Call(message, area), 0);
    EXPECT_EQ(area->activeExitFlag, 0);
    ASSERT_EQ(end.Call(unknown, area), 0);
    EXPECT_EQ(area->activeExitFlag, 0);
    ASSERT_EQ(end.Call(autoDef, area), 0);
    EXPECT_EQ(area->activeExitFlag, 16);
    end.Terminate(autoDef);
    EXPECT_EQ(Tail(definition), std::string(guard::kExitControlSize, '\0'));
  });
}

TEST(ChannelArea, ACallBindsTheThreadWithoutFollowingTheLastCallsDefinition) {
  OnFreshThread([] {
    MQCXP init = ExitParms(MQXT_CHANNEL_MSG_EXIT, MQXR_INIT);
    auto ended = std::make_unique<MQCD>(Definition(std::string(32, ' ')));
    ASSERT_EQ(BindChannelCall(ended.get(), &init), 0);
    PPLRDAT left = nullptr;
    ASSERT_EQ(SetStaticArea(&left, 1), 0);
    // That channel stopped without its exits' termination; its definition is gone.
    ended.reset();

    MQCD definition = Definition(std::string(32, ' '));
    ASSERT_EQ(BindChannelCall(&definition, &init), 0);
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 1), 0);
    EXPECT_NE(area, left);
    EXPECT_EQ(TailAddress(definition), area);

    MQCXP term = ExitParms(MQXT_CHANNEL_MSG_EXIT, MQXR_TERM);
    PMQCD current = &definition;
    FreePLRDataStg(&current, &term);
    EXPECT_EQ(Tail(definition), std::string(guard::kExitControlSize, '\0'));
    FreeThreadStorage(left);
  });
}

}  // namespace
