// The auto-definition exit on cluster-sender definitions made from a
// partner's: which exit names become this system's, and what is blanked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/exits/in_process.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;

constexpr size_t kName = MQ_EXIT_NAME_LENGTH;

// Pads the name with blanks to the full fixed width, writes no terminator, and cuts a name longer
// than the field. `field` must have room for kName bytes, whether it is a field of the definition
// or one slot of a chain.
void SetName(char* field, const std::string& name) {
  std::memset(field, ' ', kName);
  name.copy(field, kName);
}

// The defaults are the combination for which the tests expect names to be converted; the last test
// passes other values to leave it.
MQCXP AutoDefinitionCall(MQLONG exitId = MQXT_CHANNEL_AUTO_DEF_EXIT, MQLONG reason = MQXR_AUTO_CLUSSDR) {
  MQCXP cxp{};
  std::memcpy(cxp.StrucId, "CXP ", 4);
  cxp.Version = MQCXP_CURRENT_VERSION;
  cxp.ExitId = exitId;
  cxp.ExitReason = reason;
  return cxp;
}

class AutoDefinition : public InProcessExits {};

TEST_F(AutoDefinition, PartnersNamesBecomeLocalEntriesOrBlanks) {
  // The directory in front of a known name makes no difference, and an unknown name is expected to
  // become blank. With PLR_EXIT as the security exit, the data picks the entry: "Sd" gives
  // Sec_Exit and leaves "D", while "X" picks none, so the name goes and the data stays.
  struct Case {
    const char* securityExit;
    const char* securityData;
    const char* messageExit;
    const char* newSecurityExit;
    const char* newSecurityData;
    const char* newMessageExit;
  } const cases[] = {
      {"/opt/exits/CHLEXIT", "AE", "", "plr_exit(Chl_Exit)", "AE", ""},
      {"/partner/lib/SECEXIT", "D", "/partner/lib/PLRSEXIT", "plr_exit(Sec_Exit)", "D", "plr_exit(PLR_Exit)"},
      {"CLUEXIT", "", "PLR_EXIT  QMQM", "plr_exit(Clu_Exit)", "", "plr_exit(PLR_Exit)"},
      {"PLR_EXIT  QMQM", "LD", "", "plr_exit(Clu_Exit)", "D", ""},
      {"PLR_EXIT  QMQM", "HL", "", "plr_exit(Chl_Exit)", "", ""},
      {"PLR_EXIT  QMQM", "Sd", "", "plr_exit(Sec_Exit)", "D", ""},
      {"PLR_EXIT  QMQM", "X", "", "", "X", ""},
      {"/tmp/evil/libsteal.so(Go)", "", "/tmp/evil/libsteal.so(Go)", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.securityExit) + " / " + c.securityData);
    ChannelEnd end("TO.QM1", MQCHT_CLUSSDR, "QM2");
    MQCD& cd = end.cd();
    SetName(cd.SecurityExit, c.securityExit);
    // The data is copied over blanks without its terminator, so the exit sees a padded field. The
    // control record at the end of the field is blank at this point too.
    std::memset(cd.SecurityUserData, ' ', sizeof cd.SecurityUserData);
    std::memcpy(cd.SecurityUserData, c.securityData, std::strlen(c.securityData));
    SetName(cd.MsgExit, c.messageExit);
    MQCXP cxp = AutoDefinitionCall();
    ChadExit(&cxp, &cd);
    EXPECT_EQ(cxp.ExitResponse, MQXCC_OK);
    // Compared at full width because Field stops at a NUL and strips blanks, which would hide a
    // name that was terminated instead of padded.
    EXPECT_EQ(std::string(cd.SecurityExit, kName), std::string(c.newSecurityExit) +
                                                     std::string(kName - std::strlen(c.newSecurityExit), ' '));
    // Reads only the 20 bytes before the control record; "AE" followed by 18 blanks comes back as
    // "AE".
    EXPECT_EQ(Field(cd.SecurityUserData, 20), c.newSecurityData);
    EXPECT_EQ(Field(cd.MsgExit, kName), c.newMessageExit);
    // These bytes were blank before the call, so twelve NULs show that the exit cleared them.
    EXPECT_EQ(end.ControlRecord(), std::string(12, '\0')) << "the data area went with the call";
  }
  const std::string log = Log("TO.QM1");
  EXPECT_THAT(log, HasSubstr("Converting exit </opt/exits/CHLEXIT> to <plr_exit(Chl_Exit)>\n"));
  EXPECT_THAT(log, HasSubstr("Security exitname not converted:"));
  EXPECT_THAT(log, HasSubstr("Message exitname not converted:"));
  // Every pass logs under the same channel name, so eight definitions must leave eight success
  // lines, including the one whose names were both blanked.
  EXPECT_EQ(Count(log, "Channel <TO.QM1> auto-defined successfully\n"), std::size(cases));
}

TEST_F(AutoDefinition, EveryNameOfAMessageExitChainIsLocalOrBlank) {
  ChannelEnd end("TO.QM1", MQCHT_CLUSSDR, "QM2");
  MQCD& cd = end.cd();
  SetName(cd.SecurityExit, "CHLEXIT");
  // The names lie end to end without separators, entry i at i * kName. The definition only points
  // at this storage, so it must outlive the call, and the results are read back from it.
  std::vector<char> chain(3 * kName);
  SetName(&chain[0], "PARTNER.AUDIT(one)");
  SetName(&chain[kName], "/remote/PLR_EXIT  QMQM");
  SetName(&chain[2 * kName], "/remote/PLRSEXIT");
  cd.MsgExitsDefined = 3;
  cd.MsgExitPtr = chain.data();
  MQCXP cxp = AutoDefinitionCall();
  ChadExit(&cxp, &cd);
  EXPECT_EQ(cxp.ExitResponse, MQXCC_OK);
  // A refused name leaves a blank slot, and the entries after it keep their positions.
  EXPECT_EQ(Field(&chain[0], kName), "");
  EXPECT_EQ(Field(&chain[kName], kName), "plr_exit(PLR_Exit)");
  EXPECT_EQ(Field(&chain[2 * kName], kName), "plr_exit(PLR_Exit)");
  EXPECT_THAT(Log("TO.QM1"), HasSubstr("Message exitname (in chain) not converted:"));
}

TEST_F(AutoDefinition, OtherCallsLeaveTheDefinitionAlone) {
  struct Case {
    const char* name;
    MQLONG exitId;
    MQLONG type;
    MQLONG reason;
    MQLONG response;
    const char* logged;
  } const cases[] = {
      {"wrong exit id", MQXT_CHANNEL_SEC_EXIT, MQCHT_CLUSSDR, MQXR_AUTO_CLUSSDR, MQXCC_SUPPRESS_FUNCTION,
       "ChadExit invoked with incorrect exitid(11).\n"},
      {"cluster receiver", MQXT_CHANNEL_AUTO_DEF_EXIT, MQCHT_CLUSRCVR, MQXR_AUTO_CLUSSDR, MQXCC_OK,
       "Auto-define exit invoked for channel other than CLUSSDR.\n"},
      {"other reason", MQXT_CHANNEL_AUTO_DEF_EXIT, MQCHT_CLUSSDR, MQXR_MSG, MQXCC_OK,
       "ChadExit called for unsupported reason <13>\n"},
      {"start", MQXT_CHANNEL_AUTO_DEF_EXIT, MQCHT_CLUSSDR, MQXR_INIT, MQXCC_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelEnd end("TO.QM1", c.type, "QM2");
    // A supported call would convert this name, so finding it unchanged shows that no conversion
    // took place.
    SetName(end.cd().SecurityExit, "/partner/CHLEXIT");
    MQCXP cxp = AutoDefinitionCall(c.exitId, c.reason);
    ChadExit(&cxp, &end.cd());
    EXPECT_EQ(cxp.ExitResponse, c.response);
    EXPECT_EQ(Field(end.cd().SecurityExit, kName), "/partner/CHLEXIT");
    // The start case expects no particular log line, and its null pointer must not reach
    // HasSubstr.
    if (c.logged != nullptr) {
      EXPECT_THAT(Log("TO.QM1"), HasSubstr(c.logged));
    }
  }
}

}  // namespace
}  // namespace guard::testing
