// The letters of the exit data: the certificate option's table, and what
// each exit takes from its letters at channel start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/status.h"
#include "exits/exit_data.h"

namespace guard::exits {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text includes the leading letter. The value is what the output argument holds after the
// call, so a refused text carries 0 here.
struct OptionCase {
  const char* text;
  int status;
  long value;
};

class CertificateOption : public ::testing::TestWithParam<OptionCase> {};

// The output starts at -1, so the 0 expected of a refused text shows that the function writes it
// on failure too. Digits are read in base 16: C21 gives 0x21, which is 33 and not 21.
TEST_P(CertificateOption, DigitsReadAsHexadecimalMustBeInTheTable) {
  const OptionCase& c = GetParam();
  long value = -1;
  EXPECT_EQ(GetBinaryParmFromNumericInput(c.text, static_cast<long>(std::strlen(c.text)), &value), c.status);
  EXPECT_EQ(value, c.value);
}

// Leading zeros and a trailing blank are accepted. C24 is good hexadecimal but not in the table,
// and a text without digits, with a stray letter or without the leading C is refused. The two long
// texts have more digits than a 64-bit long holds: leading zeros must still give 0x21, while a 21
// pushed out at the top must be refused and not wrap round.
INSTANTIATE_TEST_SUITE_P(Texts, CertificateOption,
                         ::testing::Values(OptionCase{"C21", kOk, 0x21}, OptionCase{"C011", kOk, 0x11},
                                           OptionCase{"c03 ", kOk, 0x03}, OptionCase{"C24", kInvalidParameters, 0},
                                           OptionCase{"C", kInvalidParameters, 0},
                                           OptionCase{"CX21", kInvalidParameters, 0},
                                           OptionCase{"121", kInvalidParameters, 0},
                                           OptionCase{"C000000000000000000021", kOk, 0x21},
                                           OptionCase{"C210000000000000000000", kInvalidParameters, 0}));

// The exit data is a fixed-width field padded with blanks and has no terminating null. Text beyond
// its width is cut off by the copy.
MQCXP Parms(MQLONG exitId, const std::string& data) {
  MQCXP cxp{};
  cxp.ExitId = exitId;
  std::memset(cxp.ExitData, ' ', sizeof cxp.ExitData);
  std::memcpy(cxp.ExitData, data.data(), std::min(data.size(), sizeof cxp.ExitData));
  return cxp;
}

MQCD Definition(MQLONG type) {
  MQCD cd{};
  cd.ChannelType = type;
  return cd;
}

// Besides the status and the filled area, this keeps the exit data as the call left it, since
// parsing changes it in place.
struct Parsed {
  int status = 0;
  PLRDAT area{};
  std::string log;
  std::string data;
};

// Messages are taken from standard output, so the capture encloses just the parser's call. The
// data is copied with an explicit size because the field has no terminator, and before the local
// parameter block goes away.
Parsed Parse(MQLONG exitId, MQLONG type, const std::string& data) {
  Parsed p;
  MQCXP cxp = Parms(exitId, data);
  ::testing::internal::CaptureStdout();
  p.status = ParseExitData(cxp, Definition(type), p.area);
  p.log = ::testing::internal::GetCapturedStdout();
  p.data.assign(cxp.ExitData, sizeof cxp.ExitData);
  return p;
}

// A number belongs to the letter before it: K10 and T3600 fill the key reuse data, H5 and I60 the
// HMAC counterpart. The uses left start equal to the maximum. C21 is split into trust level 0x20
// and embedding frequency 1, and V sets the OCSP flag.
TEST(ParseExitData, SendingMessageExitTakesKeyReuseAndCertificateOptions) {
  Parsed p = Parse(MQXT_CHANNEL_MSG_EXIT, MQCHT_SENDER, "aek10t3600c21h5i60v");
  EXPECT_EQ(p.status, kOk);
  EXPECT_EQ(p.data.substr(0, 19), "AEK10T3600C21H5I60V") << "upper-cased in place";
  EXPECT_EQ(p.area.KeyReuseData.nKeyReusesMax, 10);
  EXPECT_EQ(p.area.KeyReuseData.nKeyReusesLeft, 10);
  EXPECT_EQ(p.area.KeyReuseData.KeyGenerationInterval, 3600);
  EXPECT_EQ(p.area.HMACKeyReuseData.nKeyReusesMax, 5);
  EXPECT_EQ(p.area.HMACKeyReuseData.KeyGenerationInterval, 60);
  EXPECT_EQ(p.area.cert_options.trustLevel, 0x20);
  EXPECT_EQ(p.area.cert_options.embedFreq, 1);
  EXPECT_EQ(p.area.OCSPFlag, 0x40);
  EXPECT_EQ(p.area.PLRExitDebug, 0);
  EXPECT_THAT(p.log, Not(HasSubstr("not valid")));
}

// C24 would be refused on the sending side, yet the status stays kOk here, because the option is
// ignored before its value counts. D is accepted and reaches all three debug fields.
TEST(ParseExitData, ReceivingMessageExitIgnoresTheSendingSidesLetters) {
  Parsed p = Parse(MQXT_CHANNEL_MSG_EXIT, MQCHT_RECEIVER, "AK10T3600C24D");
  EXPECT_EQ(p.status, kOk);
  EXPECT_EQ(p.area.KeyReuseData.nKeyReusesMax, 0);
  EXPECT_EQ(p.area.KeyReuseData.KeyGenerationInterval, 0);
  EXPECT_EQ(p.area.cert_options.trustLevel, 0);
  EXPECT_EQ(p.area.PLRExitDebug, 1);
  EXPECT_EQ(p.area.KeyReuseData.KeyPLRExitDebug, 1);
  EXPECT_EQ(p.area.cert_options.debug, 1);
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: 'K' not valid here; ignored\n"));
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: 'T' not valid here; ignored\n"));
  EXPECT_THAT(p.log, HasSubstr("embedded certificate options only valid on sender-side"));
  EXPECT_THAT(p.log, HasSubstr("exit_envir = MSG_RCV\n"));
}

TEST(ParseExitData, AnInvalidCertificateOptionStopsTheSendingSide) {
  Parsed p = Parse(MQXT_CHANNEL_MSG_EXIT, MQCHT_SENDER, "AC24");
  EXPECT_EQ(p.status, kInvalidParameters);
  EXPECT_THAT(p.log, HasSubstr("GetBinaryParmFromNumericInput: Setting invalid (C24)\n"));
}

// The two letters and 18 blanks fill positions 0 to 19, so X sits at 20, just past what is parsed.
// Its absence from the warnings and the k still in lower case show that neither reading nor
// upper-casing goes further.
TEST(ParseExitData, SecurityExitReadsTwentyLettersAndWarnsOfProtectionLetters) {
  // The last 12 characters of its data hold the control record.
  Parsed p = Parse(MQXT_CHANNEL_SEC_EXIT, MQCHT_SENDER, "AE                  Xk");
  EXPECT_EQ(p.status, kOk);
  EXPECT_THAT(p.log, HasSubstr("EXITDATA=AE                  \n"));
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: 'A' not valid here; ignored\n"));
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: 'E' not valid here; ignored\n"));
  EXPECT_THAT(p.log, Not(HasSubstr("'X'")));
  EXPECT_EQ(p.data.substr(20, 2), "Xk") << "left as it was";
}

// A client connection is neither a sending nor a receiving place for a message exit, so even A,
// which a message exit takes elsewhere, is ignored. Unlike a wrong certificate option, none of
// this changes the status.
TEST(ParseExitData, UnknownLettersAndEnvironmentsAreReported) {
  Parsed p = Parse(MQXT_CHANNEL_MSG_EXIT, MQCHT_CLNTCONN, "A%");
  EXPECT_EQ(p.status, kOk);
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: Warning: unknown MQ chl environment\n"));
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: '%' not valid; ignored\n"));
  EXPECT_THAT(p.log, HasSubstr("ParseExitData: 'A' not valid here; ignored\n"));
}

}  // namespace
}  // namespace guard::exits
