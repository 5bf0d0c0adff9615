// The naming rules a signer of the security exchange must meet to be the
// channel's partner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/status.h"
#include "exits/partner_identity.h"

namespace guard::exits {
namespace {

struct AuthCase {
  const char* local;
  const char* remote;
  int status;
};

class RemoteChannelAuthID : public ::testing::TestWithParam<AuthCase> {};

TEST_P(RemoteChannelAuthID, MustBeTheSameChannelWithTheOtherSuffix) {
  EXPECT_EQ(ValidateRemoteChannelAuthID(GetParam().local, GetParam().remote), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, RemoteChannelAuthID,
    ::testing::Values(AuthCase{"TO.PARIS.I", "TO.PARIS.O", kOk}, AuthCase{"TO.PARIS.O", "TO.PARIS.I", kOk},
                      AuthCase{"TO.PARIS.I", "TO.PARIS.I", kRemoteIdSameSuffix},
                      AuthCase{"TO.PARIS.I", "TO.LONDON.O", kRemoteIdWithoutChannel},
                      AuthCase{"TO.PARIS.I", "TO.PARIS2.O", kRemoteIdWithoutChannel},
                      AuthCase{"TO.PARIS.I", "TOPARIS", kRemoteIdWithoutSuffix},
                      // 1105 is logged first; the last failing test decides.
                      AuthCase{"TO.PARIS.I", "TO.PARIS.X", kRemoteIdSameSuffix},
                      AuthCase{"TO.PARIS.I", nullptr, kInvalidParameters}));

// `partner` is the name expected in the output buffer, which is empty for every row that fails.
struct ClusterCase {
  const char* signer;
  const char* channel;
  const char* localQmgr;  // NULL: a cluster start id, else a cluster user id
  int status;
  const char* partner;
};

class ClusterIdentity : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterIdentity, NamesThePartnerQueueManagerFoundFromTheRight) {
  const ClusterCase& c = GetParam();
  // Starts with old text so that the failing rows prove the function clears the buffer and does
  // not merely leave it alone.
  char partner[48] = "left over";
  const int rc = c.localQmgr == nullptr ? ValidateClusterStartID(c.signer, c.channel, partner)
                                        : ValidateClusterUserID(c.signer, c.channel, c.localQmgr, partner);
  EXPECT_EQ(rc, c.status);
  EXPECT_EQ(std::string(partner), c.partner);
}

// A start id is the partner, a dot and the channel. Taking ".TO.QM1" off the right of
// "PARIS.EAST.TO.QM1" leaves "PARIS.EAST", so a queue manager name may itself contain dots. Blanks
// that pad the channel name do not count.
INSTANTIATE_TEST_SUITE_P(
    StartIds, ClusterIdentity,
    ::testing::Values(ClusterCase{"QM1.TO.QM1", "TO.QM1", nullptr, kOk, "QM1"},
                      ClusterCase{"PARIS.EAST.TO.QM1", "TO.QM1              ", nullptr, kOk, "PARIS.EAST"},
                      ClusterCase{".TO.QM1", "TO.QM1", nullptr, kClusterIdFirstQualifierMissing, ""},
                      ClusterCase{"TO.QM1", "TO.QM1", nullptr, kClusterIdFirstQualifierMissing, ""},
                      // The channel only inside the id, or without its separator.
                      ClusterCase{"QM1.TO.QM1.X", "TO.QM1", nullptr, kClusterIdChannelInvalid, ""},
                      ClusterCase{"QM1XTO.QM1", "TO.QM1", nullptr, kClusterIdChannelInvalid, ""}));

// A user id adds the local queue manager as a third part. "QM1.QM2.TO.QM1.QM1" loses ".QM1", then
// ".TO.QM1", and leaves "QM1.QM2". An id that stops at the channel, such as "QM2.TO.QM1", lacks
// the third part even though it ends in QM1. A blank local queue manager name counts as missing
// input.
INSTANTIATE_TEST_SUITE_P(
    UserIds, ClusterIdentity,
    ::testing::Values(ClusterCase{"QM2.TO.QM1.QM1", "TO.QM1", "QM1", kOk, "QM2"},
                      // A channel named like a queue manager is still found from the right.
                      ClusterCase{"A.A.A", "A", "A", kOk, "A"},
                      ClusterCase{"QM1.QM2.TO.QM1.QM1", "TO.QM1", "QM1", kOk, "QM1.QM2"},
                      ClusterCase{"QM2.TO.QM1", "TO.QM1", "QM1", kClusterIdThirdQualifierMissing, ""},
                      ClusterCase{"QM2.TO.QM1.QM3", "TO.QM1", "QM1", kClusterIdThirdQualifierInvalid, ""},
                      ClusterCase{"QM2.TO.QM1.XQM1", "TO.QM1", "QM1", kClusterIdThirdQualifierInvalid, ""},
                      ClusterCase{"QM2.OTHER.QM1", "TO.QM1", "QM1", kClusterIdChannelMissing, ""},
                      ClusterCase{"QM2XTO.QM1.QM1", "TO.QM1", "QM1", kClusterIdChannelMissing, ""},
                      ClusterCase{".TO.QM1.QM1", "TO.QM1", "QM1", kClusterIdFirstQualifierMissing, ""},
                      ClusterCase{"", "TO.QM1", "QM1", kClusterIdInputMissing, ""},
                      ClusterCase{"QM2.TO.QM1.QM1", "TO.QM1", "  ", kClusterIdInputMissing, ""}));

// An unset list accepts anyone, while a list that is set but names nobody accepts no one. Entries
// match as a whole: "bo" is not bob, and the text of the entire list is not an entry.
TEST(PartnerList, NamesTheOnlyPartnersAcceptedWhenSet) {
  struct Case {
    const char* list;  // NULL: not set
    const char* id;
    bool accepted;
  } const cases[] = {
      {nullptr, "anyone", true},        {"bob, carol", "bob", true}, {"bob, carol", "carol", true},
      {"bob,carol", "carol", true},     {"bob carol", "bo", false},  {"bob, carol", "bob, carol", false},
      {"bob, carol", "", false},        {"", "bob", false},          {" , ", "bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list != nullptr ? c.list : "(unset)") + " / " + c.id);
    if (c.list != nullptr) {
      // The setting changes between rows within one process, so the answer has to follow the
      // environment at each call and cannot be remembered from the first.
      setenv(kChannelPartnersSetting, c.list, 1);
    } else {
      unsetenv(kChannelPartnersSetting);
    }
    EXPECT_EQ(IsAcceptedPartner(c.id), c.accepted);
  }
  // Leaves the setting absent for tests that run later in the same process.
  unsetenv(kChannelPartnersSetting);
}

}  // namespace
}  // namespace guard::exits
