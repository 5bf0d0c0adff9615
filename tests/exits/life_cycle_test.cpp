// The life cycle of a channel end's exits: what the first exit of a channel
// sets up and the others find, the channel-security setting, the channel
// log, and the shared area freed with the last exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "area/data_area.h"
#include "tests/exits/in_process.h"
#include "tests/exits/private_var.h"

namespace guard::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LifeCycle : public InProcessExits {
 protected:
  // The code page must turn up in the shared area, and the password must be masked when the
  // settings are logged.
  std::vector<std::string> Configuration() const override {
    return {"PELORINE_CCSID=819", "PELORINE_CERTDB_PASSWORD=s3cret-pw"};
  }
};

// Both exits belong to one channel end and share one area. The first start opens the log, loads
// the configuration and creates the context; the second must find these and not make them again.
TEST_F(LifeCycle, SecondExitFindsTheChannelSetUpAndTheLastOneFreesIt) {
  ChannelEnd end("TO.QM2", MQCHT_SENDER);
  ChannelEnd::Exit& security = end.Add(Sec_Exit, MQXT_CHANNEL_SEC_EXIT, "");
  ChannelEnd::Exit& message = end.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, "A");
  ASSERT_EQ(end.Call(security, MQXR_INIT), MQXCC_OK) << Log("TO.QM2");
  PPLRDAT area = end.Area();
  ASSERT_NE(area, nullptr);
  const CERTC_CTX context = area->ctx;
  EXPECT_NE(context, nullptr);
  EXPECT_STREQ(area->localUserID, "adminA");
  EXPECT_STREQ(area->remoteUserID, "");
  EXPECT_EQ(area->localCCSID, 819);

  // Loaded once per channel: a line added now is not read by the second exit.
  WriteConfiguration(node().var(), "PLRTEST_RELOADED=yes\n");
  ASSERT_EQ(end.Call(message, MQXR_INIT), MQXCC_OK) << Log("TO.QM2");
  EXPECT_EQ(end.Area(), area);
  EXPECT_EQ(area->ctx, context);
  // Each running exit holds one bit, 1 for the security exit and 2 for the message exit, and
  // clears it when it ends.
  EXPECT_EQ(area->activeExitFlag, 1 | 2);
  // Loading the configuration puts its lines into the process environment, so a variable still
  // unset shows that the rewritten file was not loaded.
  EXPECT_EQ(std::getenv("PLRTEST_RELOADED"), nullptr);
  const std::string log = Log("TO.QM2");
  EXPECT_EQ(Count(log, "Opening TO.QM2\n"), 1u);
  EXPECT_EQ(Count(log, "Setting environment strings from /var/pelorine/pelorine.conf\n"), 1u);
  EXPECT_EQ(Count(log, "CCSID set from PELORINE_CCSID, codepage=819\n"), 1u);

  // The control record, which leads back to the area, stays while another exit runs and is zeroed
  // by the last one. The flag is therefore read before the security exit ends: after that the area
  // is freed and the pointer must not be used.
  EXPECT_EQ(end.Call(message, MQXR_TERM), MQXCC_OK);
  EXPECT_EQ(end.ControlRecord().substr(0, 4), "PLRE") << "the security exit still runs";
  EXPECT_EQ(area->activeExitFlag, 1);
  EXPECT_EQ(end.Call(security, MQXR_TERM), MQXCC_OK);
  EXPECT_EQ(end.ControlRecord(), std::string(12, '\0'));
  EXPECT_THAT(Log("TO.QM2"), HasSubstr("Closing TO.QM2\n"));
}

// A slash can't stand in a file name, so the log of TO.QM2/A is written with an ampersand in its
// place. Both ends run with the debug letter D, so that secrets are looked for in the fuller log.
TEST_F(LifeCycle, ChannelLogIsNamedForTheChannelAndKeepsSecretsAndMessagesOut) {
  // With an empty mask the file's mode is exactly what the exit asks for, 0660; a usual mask would
  // hide wider permissions. The mask belongs to the whole process, so it is put back afterwards.
  const mode_t old = umask(0);
  ChannelEnd sender("TO.QM2/A", MQCHT_SENDER);
  ChannelEnd::Exit& exit = sender.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, "AD");
  ASSERT_EQ(sender.Call(exit, MQXR_INIT), MQXCC_OK);
  std::vector<uint8_t> data = TransmissionMessage("TOP SECRET PLAINTEXT");
  ASSERT_EQ(sender.Call(exit, MQXR_MSG, data), MQXCC_OK);
  // The receiver has the same channel name, so both ends write to one log. It is given the very
  // buffer the sender's exit protected, and must bring the body back.
  ChannelEnd receiver("TO.QM2/A", MQCHT_RECEIVER, "QM2");
  ChannelEnd::Exit& checking = receiver.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, "AD");
  ASSERT_EQ(receiver.Call(checking, MQXR_INIT), MQXCC_OK);
  ASSERT_EQ(receiver.Call(checking, MQXR_MSG, data), MQXCC_OK);
  EXPECT_EQ(BodyOf(data), "TOP SECRET PLAINTEXT");
  sender.Call(exit, MQXR_TERM);
  receiver.Call(checking, MQXR_TERM);
  umask(old);

  struct stat status {};
  ASSERT_EQ(stat((node().dataDir() + "/plr_exit.TO.QM2&A.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0660u);
  const std::string log = Log("TO.QM2&A");
  EXPECT_THAT(log, HasSubstr("PELORINE_CERTDB_PASSWORD=********\n"));
  EXPECT_THAT(log, HasSubstr("ID=checksecure,"));
  // The list covers the password, the body as text, and hexadecimal digits both run together and
  // in groups, as a dump might print them.
  for (const char* secret : {"s3cret-pw", "TOP SECRET", "544f5020534543", "544f 5020 5345 4352"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

// An exit as a channel definition names it, and what its start gives.
struct StartCase {
  const char* name;
  MQ_CHANNEL_EXIT* entry;
  MQLONG exitId;
  MQLONG channelType;
  const char* exitData;
  // Matters to a receiving message exit under the channel-security setting: context and
  // alternate-or-MCA are accepted, the default closes the channel.
  MQLONG putAuthority;
  const char* channelSecurity;  // the configuration's setting, or NULL
  MQLONG response;
  // Becomes 1 where the setting is accepted and applies to this end, and stays 0 where it is
  // absent, ignored or refused.
  long channelSecurityFlag;
  const char* logged;  // a line of the channel log, or NULL where the exit writes none
};

class ChannelStart : public InProcessExits {};

// Two kinds of refusal are told apart. Settings or exit data that are wrong for a rightly placed
// exit close the channel, while an exit named in the wrong place or on the wrong channel type
// suppresses itself.
TEST_F(ChannelStart, EachExitStartsOrRefusesAsItsDefinitionSays) {
  // The sender ignores the same RECEIVER value that stops a cluster receiver, so the setting is
  // judged just where it applies. Cases that start normally look for "Opening", the first sign of
  // a log.
  const StartCase cases[] = {
      {"receiver message exit, context", PLR_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_RECEIVER, "", MQPA_CONTEXT,
       "PELORINE_SENDER", MQXCC_OK, 1, "Opening"},
      {"receiver message exit, alternate or MCA", PLR_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_REQUESTER, "",
       MQPA_ALTERNATE_OR_MCA, "PELORINE_SENDER", MQXCC_OK, 1, "Opening"},
      {"receiver message exit, default authority", PLR_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_RECEIVER, "", MQPA_DEFAULT,
       "PELORINE_SENDER", MQXCC_CLOSE_CHANNEL, 0, "Channel definition PUTAUT(CTX) or PUTAUT(ALTMCA) required\n"},
      {"receiver message exit, unknown setting", PLR_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_CLUSRCVR, "", MQPA_CONTEXT,
       "RECEIVER", MQXCC_CLOSE_CHANNEL, 0,
       "PELORINE_CHANNEL_SECURITY variable setting not recognized <RECEIVER>\n"},
      {"server connection security exit", Sec_Exit, MQXT_CHANNEL_SEC_EXIT, MQCHT_SVRCONN, "", MQPA_DEFAULT,
       "PELORINE_SENDER", MQXCC_OK, 1, "Opening"},
      {"sender message exit ignores the setting", PLR_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_SENDER, "", MQPA_DEFAULT,
       "RECEIVER", MQXCC_OK, 0, "Opening"},
      {"sender message exit, certificate option C24", PLR_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_SENDER, "AC24",
       MQPA_DEFAULT, nullptr, MQXCC_CLOSE_CHANNEL, 0, "DoInit failed with rc=1082 (Invalid input parameters)"},
      {"security exit named as message exit", Sec_Exit, MQXT_CHANNEL_MSG_EXIT, MQCHT_SENDER, "", MQPA_DEFAULT,
       nullptr, MQXCC_SUPPRESS_FUNCTION, 0, "Sec_Exit invoked with incorrect exitid(12)."},
      {"message exit named as security exit", PLR_Exit, MQXT_CHANNEL_SEC_EXIT, MQCHT_SENDER, "", MQPA_DEFAULT,
       nullptr, MQXCC_SUPPRESS_FUNCTION, 0, nullptr},
      {"channel exit on a cluster channel", Chl_Exit, MQXT_CHANNEL_SEC_EXIT, MQCHT_CLUSSDR, "", MQPA_DEFAULT, nullptr,
       MQXCC_SUPPRESS_FUNCTION, 0, "Chl_Exit invoked for a Cluster channel.\n"},
      {"cluster exit on a sender", Clu_Exit, MQXT_CHANNEL_SEC_EXIT, MQCHT_SENDER, "", MQPA_DEFAULT, nullptr,
       MQXCC_SUPPRESS_FUNCTION, 0, "Clu_Exit invoked for a non-Cluster channel."},
      {"send exit on a sender", Send_Exit, MQXT_CHANNEL_SEND_EXIT, MQCHT_SENDER, "", MQPA_DEFAULT, nullptr,
       MQXCC_SUPPRESS_FUNCTION, 0, "Send_Exit must be used with SVRCONN/CLNTCONN channel type(s)."},
      {"receive exit named as send exit", Rec_Exit, MQXT_CHANNEL_SEND_EXIT, MQCHT_SVRCONN, "", MQPA_DEFAULT, nullptr,
       MQXCC_SUPPRESS_FUNCTION, 0, "Rec_Exit invoked with incorrect exitid(13)."},
      {"send exit on a client connection", Send_Exit, MQXT_CHANNEL_SEND_EXIT, MQCHT_CLNTCONN, "", MQPA_DEFAULT,
       nullptr, MQXCC_OK, 0, "Opening"},
  };
  int n = 0;
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting comes from the configuration file, loaded before it is read.
    node().Configure(c.channelSecurity != nullptr
                         ? std::vector<std::string>{std::string("PELORINE_CHANNEL_SECURITY=") + c.channelSecurity}
                         : std::vector<std::string>{});
    // A setting loaded by an earlier case stays in this process's environment, and a file without
    // that line doesn't remove it. Without this, the cases after "RECEIVER" would still see that
    // value.
    if (c.channelSecurity == nullptr) unsetenv("PELORINE_CHANNEL_SECURITY");
    // A channel name of its own gives each case its own log file, so that a line from an earlier
    // case can't satisfy the check.
    const std::string channel = "START." + std::to_string(++n);
    ChannelEnd end(channel, c.channelType);
    end.cd().PutAuthority = c.putAuthority;
    ChannelEnd::Exit& exit = end.Add(c.entry, c.exitId, c.exitData);
    EXPECT_EQ(end.Call(exit, MQXR_INIT), c.response);
    // The area is expected even after a refusal, which lets the flag be checked for each case.
    ASSERT_NE(end.Area(), nullptr);
    EXPECT_EQ(end.Area()->ChannelSecurityFlag, c.channelSecurityFlag);
    if (c.logged != nullptr) {
      EXPECT_THAT(Log(channel), HasSubstr(c.logged));
    }
    // Just the exits that started are ended. Each is the sole exit of its channel, so its end must
    // also zero the control record.
    if (c.response == MQXCC_OK) {
      EXPECT_EQ(end.Call(exit, MQXR_TERM), MQXCC_OK);
      EXPECT_EQ(end.ControlRecord(), std::string(12, '\0'));
    }
  }
}

// The wrong value YES is used with and without V. With V it closes the channel at the start with
// 1152; without V the same value goes unnoticed there, which shows that the letter alone decides
// when the settings are read.
TEST_F(ChannelStart, AChannelThatAsksForOcspReadsItsSettingsAtStartAndStopsOnWrongOnes) {
  struct Case {
    const char* what;
    const char* exitData;
    const char* checking;  // PELORINE_OCSP_REVOCATION_CHECKING
    MQLONG response;
    const char* logged;  // a line of the channel log, or NULL
  } cases[] = {
      {"V with a wrong setting", "AV", "YES", MQXCC_CLOSE_CHANNEL, "rc(1152) from OCSPSrvInit\n"},
      {"V with checking off", "AV", "NONE", MQXCC_OK, nullptr},
      // Without V the settings are read by the first protection that needs them.
      {"no V", "A", "YES", MQXCC_OK, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node().Configure({std::string("PELORINE_OCSP_REVOCATION_CHECKING=") + c.checking});
    const std::string channel = "OCSP." + std::to_string(++n);
    ChannelEnd end(channel, MQCHT_SENDER);
    ChannelEnd::Exit& exit = end.Add(PLR_Exit, MQXT_CHANNEL_MSG_EXIT, c.exitData);
    EXPECT_EQ(end.Call(exit, MQXR_INIT), c.response) << Log(channel);
    if (c.logged != nullptr) {
      EXPECT_THAT(Log(channel), HasSubstr(c.logged));
    }
    if (c.response == MQXCC_OK) {
      EXPECT_EQ(end.Call(exit, MQXR_TERM), MQXCC_OK);
    }
  }
  // The loaded setting would otherwise stay in the environment for later tests in this process.
  unsetenv("PELORINE_OCSP_REVOCATION_CHECKING");
}

}  // namespace
}  // namespace guard::testing
