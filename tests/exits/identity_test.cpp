// The local identities a channel end takes from its database, and the
// partner identity as the channel's MCA user identifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/status.h"
#include "exits/channel_identity.h"
#include "tests/exits/in_process.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;

class ChannelIdentity : public InProcessExits {};

// Pads a name with blanks as MQ does in its fixed-width fields. The name must not be longer than
// the width, since the unsigned difference would wrap.
std::string Blank(const std::string& name, size_t width) { return name + std::string(width - name.size(), ' '); }

TEST_F(ChannelIdentity, AuthenticationIdIsTheInIdWithAPrivateKeyElseTheOutId) {
  for (const char* id : {"TO.A.I", "TO.A.O", "TO.B.I", "TO.B.O", "TO.C.O"}) node().AddUser(id);
  node().Revoke("TO.A.I");
  struct Case {
    const char* channel;
    int status;
    const char* identity;
  } const cases[] = {{"TO.A", kOk, "TO.A.O"},
                     {"TO.B", kOk, "TO.B.I"},
                     {"TO.C", kOk, "TO.C.O"},
                     {"TO.D", kUserNotFound, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // Probed as the channel exit does at its start.
    ChannelEnd end(c.channel, MQCHT_SENDER);
    ChannelEnd::Exit& exit = end.Add(Chl_Exit, MQXT_CHANNEL_SEC_EXIT, "");
    EXPECT_EQ(end.Call(exit, MQXR_INIT), c.status == kOk ? MQXCC_OK : MQXCC_CLOSE_CHANNEL);
    ASSERT_NE(end.Area(), nullptr);
    EXPECT_STREQ(end.Area()->localUserID, c.identity);
    EXPECT_EQ(end.Area()->entryPoint, 1);
    // The buffer is filled beforehand so that the empty identity expected for TO.D shows that a
    // failed lookup clears it.
    char identity[48] = "left over";
    EXPECT_EQ(exits::GetChannelAuthID(Blank(c.channel, 20).c_str(), identity), c.status);
    EXPECT_STREQ(identity, c.identity);
  }
  EXPECT_THAT(Log("TO.D"), HasSubstr("GetChannelAuthID:Channel Auth ID not found for channel <TO.D>\n"));
  EXPECT_THAT(Log("TO.D"), HasSubstr("Error(User id not found) from GetChannelAuthID\n"));
}

// The separating dot counts too: 25 + 1 + 20 gives an id of 46 characters, which is looked up, and
// 26 + 1 + 20 gives 47, which is refused although the database holds that user.
TEST_F(ChannelIdentity, ClusterIdsAreLookedUpOnlyWhenTheyFitAUserId) {
  const std::string qmgr45(25, 'Q');  // with a 20-character channel: 45, then 46 characters of names
  const std::string qmgr46(26, 'Q');
  const std::string channel(20, 'C');
  node().AddUser(qmgr45 + "." + channel);
  node().AddUser(qmgr46 + "." + channel);  // a valid id of 47 characters, never looked up
  node().AddUser("QM1.TO.QM1");
  node().AddUser("QM1.TO.QM1.QM2");
  char identity[48] = "";
  EXPECT_EQ(exits::GetClusterStartID(qmgr45.c_str(), channel.c_str(), identity), kOk);
  EXPECT_EQ(std::string(identity), qmgr45 + "." + channel);
  EXPECT_EQ(exits::GetClusterStartID(qmgr46.c_str(), channel.c_str(), identity), kInvalidKeySize);
  EXPECT_STREQ(identity, "");

  char local[48] = "";
  char partner[48] = "";
  // The local id is queue manager, channel, partner; the partner's is the same with the queue
  // managers exchanged, and padding blanks are dropped. QM2.TO.QM1.QM1 is not in this database,
  // yet the call succeeds, so just the local id has to exist. The next call exchanges the roles
  // and fails for that reason.
  EXPECT_EQ(exits::GetClusterUserIDs(Blank("QM1", 48).c_str(), "QM2", Blank("TO.QM1", 20).c_str(), local, partner),
            kOk);
  EXPECT_STREQ(local, "QM1.TO.QM1.QM2");
  EXPECT_STREQ(partner, "QM2.TO.QM1.QM1");
  EXPECT_EQ(exits::GetClusterUserIDs("QM2", "QM1", "TO.QM1", local, partner), kUserNotFound);
  // Here 25 + 1 + 20 + 1 + 2 gives 49 characters, so the size is refused before the question of a
  // missing user arises.
  EXPECT_EQ(exits::GetClusterUserIDs(qmgr45.c_str(), "QQ", channel.c_str(), local, partner), kInvalidKeySize);

  // A cluster receiver's security exit signs as its cluster start id.
  ChannelEnd end("TO.QM1", MQCHT_CLUSRCVR, "QM1");
  ChannelEnd::Exit& exit = end.Add(Clu_Exit, MQXT_CHANNEL_SEC_EXIT, "");
  ASSERT_EQ(end.Call(exit, MQXR_INIT), MQXCC_OK) << Log("TO.QM1");
  EXPECT_STREQ(end.Area()->localUserID, "QM1.TO.QM1");
  EXPECT_EQ(end.Call(exit, MQXR_TERM), MQXCC_OK);
}

// The version of the channel definition decides which user fields can be used, and the length is
// that of the partner's id.
struct McaCase {
  MQLONG version;
  size_t length;
  int status;
};

TEST_F(ChannelIdentity, PartnerBecomesTheMcaUserUntilTheSecurityExitEnds) {
  // From version 6 the long field takes ids of up to 64 characters; before it there is just the
  // 12-character field. The cases lie on both sides of each limit, and an empty id is refused.
  const McaCase cases[] = {{MQCD_VERSION_6, 20, kOk},
                           {MQCD_VERSION_6, 64, kOk},
                           {MQCD_VERSION_6, 65, kIdTooLongForMcaUser},
                           {MQCD_VERSION_6, 0, kInvalidParameters},
                           {5, 12, kOk},
                           {5, 13, kIdTooLongForMcaUser}};
  char original[] = "original-long-mca-user";
  for (const McaCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.length));
    ChannelEnd end("APP.SVRCONN", MQCHT_SVRCONN);
    MQCD& cd = end.cd();
    cd.Version = c.version;
    std::memcpy(cd.MCAUserIdentifier, "mqm         ", 12);
    cd.LongMCAUserIdPtr = original;
    cd.LongMCAUserIdLength = static_cast<MQLONG>(std::strlen(original));
    ChannelEnd::Exit& exit = end.Add(Sec_Exit, MQXT_CHANNEL_SEC_EXIT, "");
    ASSERT_EQ(end.Call(exit, MQXR_INIT), MQXCC_OK);
    std::string id;
    for (size_t i = 0; i < c.length; ++i) id += static_cast<char>('a' + i % 26);
    EXPECT_EQ(exits::SetMCAUserIdentifier(cd, *end.Area(), id), c.status);
    if (c.status == kOk) {
      // The short field gets the first 12 characters, or the id padded with blanks, even when the
      // long field holds the whole id.
      EXPECT_EQ(std::string(cd.MCAUserIdentifier, 12), (id + std::string(12, ' ')).substr(0, 12));
      if (c.version >= MQCD_VERSION_6) {
        EXPECT_EQ(std::string(static_cast<const char*>(cd.LongMCAUserIdPtr),
                              static_cast<size_t>(cd.LongMCAUserIdLength)),
                  id);
        const MQPTR set = cd.LongMCAUserIdPtr;
        EXPECT_EQ(exits::SetMCAUserIdentifier(cd, *end.Area(), id), kOk);
        EXPECT_EQ(cd.LongMCAUserIdPtr, set) << "the same partner again changes nothing";
      }
    } else {
      EXPECT_EQ(std::string(cd.MCAUserIdentifier, 12), "mqm         ");
    }
    EXPECT_EQ(end.Call(exit, MQXR_TERM), MQXCC_OK);
    // The address is compared and not just the text: ending the exit must put back the caller's
    // own pointer. This is checked after refused ids as well, where nothing may have changed.
    EXPECT_EQ(cd.LongMCAUserIdPtr, static_cast<MQPTR>(original));
    EXPECT_EQ(cd.LongMCAUserIdLength, static_cast<MQLONG>(std::strlen(original)));
    EXPECT_EQ(std::string(cd.MCAUserIdentifier, 12), "mqm         ");
  }
}

}  // namespace
}  // namespace guard::testing
