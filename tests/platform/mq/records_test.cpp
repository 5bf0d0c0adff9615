#include "platform/mq/records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

MQXQH SampleHeader() {
  MQXQH xqh;
  std::memcpy(xqh.StrucId, "XQH ", 4);
  xqh.Version = MQXQH_VERSION_1;
  SetField(xqh.RemoteQName, "TARGET.QUEUE");
  SetField(xqh.RemoteQMgrName, "QM2");
  MQMD md = {MQMD_DEFAULT};
  md.Report = 0x00006300;
  std::memcpy(md.Format, MQFMT_STRING, 8);
  SetField(md.UserIdentifier, "alice");
  md.Persistence = MQPER_PERSISTENT;
  for (int i = 0; i < 24; ++i) md.MsgId[i] = static_cast<uint8_t>(i + 1);
  xqh.MsgDesc = ToMd1(md);
  return xqh;
}

TEST(TransmissionHeader, WireFormHasTheFixedOffsetsExitsRead) {
  std::array<uint8_t, kXqhWireSize> wire{};
  ByteWriter w(wire);
  ASSERT_TRUE(WriteXqh(w, SampleHeader()));
  EXPECT_EQ(w.written(), 428u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&wire[0]), 4), "XQH ");
  EXPECT_EQ(FieldText(reinterpret_cast<char*>(&wire[8]), 48), "TARGET.QUEUE");
  EXPECT_EQ(FieldText(reinterpret_cast<char*>(&wire[56]), 48), "QM2");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&wire[104]), 4), "MD  ");
  EXPECT_EQ(LoadBe32(&wire[112]), 0x6300u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&wire[136]), 8), "MQSTR   ");
  EXPECT_EQ(FieldText(reinterpret_cast<char*>(&wire[300]), 12), "alice");
}

TEST(TransmissionHeader, RoundTripsAndRefusesDamage) {
  std::array<uint8_t, kXqhWireSize> wire{};
  ByteWriter w(wire);
  MQXQH in = SampleHeader();
  ASSERT_TRUE(WriteXqh(w, in));
  MQXQH out;
  ByteReader r(wire);
  ASSERT_TRUE(ReadXqh(r, out));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(FieldText(out.RemoteQName), "TARGET.QUEUE");
  EXPECT_EQ(out.MsgDesc.Persistence, MQPER_PERSISTENT);
  EXPECT_EQ(out.MsgDesc.MsgId[23], 24);

  ByteReader short_input(Bytes(wire).first(427));
  EXPECT_FALSE(ReadXqh(short_input, out));
  EXPECT_EQ(short_input.remaining(), 427u);
  wire[0] = 'Y';
  ByteReader bad_id(wire);
  EXPECT_FALSE(ReadXqh(bad_id, out));
}

TEST(MessageDescriptor, FullFormRoundTripsEveryField) {
  MQMD in = {MQMD_DEFAULT};
  in.Version = MQMD_VERSION_2;
  in.Priority = 7;
  in.CodedCharSetId = 1208;
  in.Expiry = 12345;
  SetField(in.ReplyToQ, "REPLY");
  SetField(in.PutApplName, "someprogram");
  in.GroupId[0] = 9;
  in.MsgSeqNumber = 3;
  in.OriginalLength = 99;
  std::array<uint8_t, kMdWireSize> wire{};
  ByteWriter w(wire);
  ASSERT_TRUE(WriteMd(w, in));
  EXPECT_EQ(w.written(), kMdWireSize);
  MQMD out;
  ByteReader r(wire);
  ASSERT_TRUE(ReadMd(r, out));
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

TEST(TriggerMessage, CharacterFormPutsTheQueueManagerAt684) {
  MQTM tm;
  std::memcpy(tm.StrucId, "TM  ", 4);
  tm.Version = MQTM_VERSION_1;
  SetField(tm.QName, "SYSTEM.PELORINE.COMMANDS");
  SetField(tm.ProcessName, "");
  SetField(tm.TriggerData, "data");
  tm.ApplType = MQAT_UNIX;
  SetField(tm.ApplId, "/usr/bin/plr_read");
  SetField(tm.EnvData, "");
  SetField(tm.UserData, "user");

  std::array<uint8_t, kTmWireSize> tm_wire{};
  ByteWriter tw(tm_wire);
  ASSERT_TRUE(WriteTm(tw, tm));
  MQTM back;
  ByteReader tr(tm_wire);
  ASSERT_TRUE(ReadTm(tr, back));
  EXPECT_EQ(FieldText(back.ApplId), "/usr/bin/plr_read");

  std::array<uint8_t, kTmc2Size> wire{};
  ByteWriter w(wire);
  ASSERT_TRUE(WriteTmc2(w, MakeTmc2(back, "QM.ONE")));
  EXPECT_EQ(w.written(), 732u);
  std::string text(wire.begin(), wire.end());
  EXPECT_EQ(text.substr(0, 8), "TMC    2");
  EXPECT_EQ(FieldText(&text[8], 48), "SYSTEM.PELORINE.COMMANDS");
  EXPECT_EQ(text.substr(168, 4), "   6");
  EXPECT_EQ(FieldText(&text[172], 256), "/usr/bin/plr_read");
  EXPECT_EQ(FieldText(&text[684], 48), "QM.ONE");
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(Names, FieldsAreBlankPaddedAndReadToNulOrBlanks) {
  char field[8];
  SetField(field, "ABC");
  EXPECT_EQ(std::string(field, 8), "ABC     ");
  EXPECT_EQ(FieldText(field), "ABC");
  char nul_ended[8] = {'X', 'Y', '\0', 'Z', 'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(FieldText(nul_ended), "XY");
  SetField(field, "TOOLONGNAME");
  EXPECT_EQ(std::string(field, 8), "TOOLONGN");
  EXPECT_TRUE(IsValidName("SYSTEM.PELORINE.PROBLEMS"));
  EXPECT_TRUE(IsValidName("a/b_c%d"));
  EXPECT_FALSE(IsValidName(""));
  EXPECT_FALSE(IsValidName(".."));
  EXPECT_FALSE(IsValidName("has space"));
  EXPECT_FALSE(IsValidName(std::string(49, 'Q')));
}

}  // namespace
}  // namespace guard::mq
