/*
 * Pins the byte layout of the transmission header, message descriptor and trigger messages,
 * because programs outside read them at fixed offsets. Sample builders fill a structure, a
 * ByteWriter lays it out in an array of the exact wire size, and the tests look at single offsets
 * before a ByteReader turns the bytes back into a structure. Damaged or short input must be
 * refused. The last test covers the blank-padded name fields that the records are built from.
 */
#include "platform/mq/records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/mq/names.h"

namespace guard::mq {
namespace {

// A number as this machine holds it, the way an exit or a triggered
// program reads a field of the record in place.
MQLONG NativeAt(const uint8_t* field) {
  // Copying the bytes works at any offset, whether or not it is aligned for an MQLONG.
  MQLONG value;
  std::memcpy(&value, field, sizeof value);
  return value;
}

MQXQH SampleHeader() {
  MQXQH xqh;
  std::memcpy(xqh.StrucId, "XQH ", 4);
  xqh.Version = MQXQH_VERSION_1;
  SetField(xqh.RemoteQName, "TARGET.QUEUE");
  SetField(xqh.RemoteQMgrName, "QM2");
  MQMD md = {MQMD_DEFAULT};
  md.Report = 0x00006300;
  md.Encoding = MQENC_INTEGER_NORMAL;
  md.CodedCharSetId = 1208;
  md.Priority = 5;
  std::memcpy(md.Format, MQFMT_STRING, 8);
  SetField(md.UserIdentifier, "alice");
  md.Persistence = MQPER_PERSISTENT;
  // The bytes run from 1 to 24, so a shifted or shortened id shows at its last byte, which the
  // round trip checks.
  for (int i = 0; i < 24; ++i) md.MsgId[i] = static_cast<uint8_t>(i + 1);
  // The header embeds the version-1 descriptor, so the fields that exist only in version 2 are
  // left behind here.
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
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&wire[136]), 8), "MQSTR   ");
  EXPECT_EQ(FieldText(reinterpret_cast<char*>(&wire[300]), 12), "alice");
  // Numbers in the queue manager's native encoding, the original message's
  // own Encoding included.
  const struct {
    size_t offset;
    MQLONG value;
  } numbers[] = {
      {4, MQXQH_VERSION_1},       {108, MQMD_VERSION_1}, {112, 0x6300},           {116, MQMT_DATAGRAM},
      {128, MQENC_INTEGER_NORMAL}, {132, 1208},          {144, 5 /* Priority */}, {148, MQPER_PERSISTENT},
  };
  // The embedded descriptor begins at 104, after the 4-byte id, the version and two 48-byte names.
  // Its own offsets are added to that: Version at 4 gives 108, Priority at 40 gives 144.
  for (const auto& n : numbers) EXPECT_EQ(NativeAt(&wire[n.offset]), n.value) << "at offset " << n.offset;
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

  // One byte short of the 428 needed. The failed read must consume nothing, so the caller still
  // has all 427 bytes.
  ByteReader short_input(Bytes(wire).first(427));
  EXPECT_FALSE(ReadXqh(short_input, out));
  EXPECT_EQ(short_input.remaining(), 427u);
  // Spoils the structure id alone; length and contents are otherwise those of the header that was
  // just read successfully.
  wire[0] = 'Y';
  ByteReader bad_id(wire);
  EXPECT_FALSE(ReadXqh(bad_id, out));
}

TEST(MessageDescriptor, FullFormRoundTripsEveryField) {
  MQMD in = {MQMD_DEFAULT};
  // GroupId, MsgSeqNumber and OriginalLength below belong to version 2, so they reach the wire
  // only in the full form.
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
  // Compares the structures byte for byte, so a field forgotten in either the writer or the reader
  // is noticed even if it is not set above.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

MQTM SampleTrigger() {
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
  return tm;
}

TEST(TriggerMessage, WireFormHoldsNativeNumbersAndRoundTrips) {
  std::array<uint8_t, kTmWireSize> wire{};
  ByteWriter w(wire);
  ASSERT_TRUE(WriteTm(w, SampleTrigger()));
  // The sizes add up as 4 + 4 + 48 + 48 + 64 + 4 + 256 + 128 + 128 = 684, which puts ApplType at
  // 168 and ApplId at 172.
  EXPECT_EQ(w.written(), 684u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&wire[0]), 4), "TM  ");
  EXPECT_EQ(NativeAt(&wire[4]), MQTM_VERSION_1);
  EXPECT_EQ(NativeAt(&wire[168]), MQAT_UNIX);  // ApplType
  EXPECT_EQ(FieldText(reinterpret_cast<char*>(&wire[172]), 256), "/usr/bin/plr_read");

  MQTM back;
  ByteReader r(wire);
  ASSERT_TRUE(ReadTm(r, back));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(back.Version, MQTM_VERSION_1);
  EXPECT_EQ(back.ApplType, MQAT_UNIX);
  EXPECT_EQ(FieldText(back.ApplId), "/usr/bin/plr_read");
  wire[1] = 'X';
  ByteReader bad_id(wire);
  EXPECT_FALSE(ReadTm(bad_id, back));
}

// In this form the numbers are text too. The fields keep the offsets of the binary record, and the
// queue manager's 48-byte name follows at 684, giving 732.
TEST(TriggerMessage, CharacterFormPutsTheQueueManagerAt684) {
  std::array<uint8_t, kTmc2Size> wire{};
  ByteWriter w(wire);
  ASSERT_TRUE(WriteTmc2(w, MakeTmc2(SampleTrigger(), "QM.ONE")));
  EXPECT_EQ(w.written(), 732u);
  std::string text(wire.begin(), wire.end());
  EXPECT_EQ(text.substr(0, 8), "TMC    2");
  EXPECT_EQ(FieldText(&text[8], 48), "SYSTEM.PELORINE.COMMANDS");
  // The application type, a binary number in the other form, is written here as four right-aligned
  // characters.
  EXPECT_EQ(text.substr(168, 4), "   6");
  EXPECT_EQ(FieldText(&text[172], 256), "/usr/bin/plr_read");
  EXPECT_EQ(FieldText(&text[684], 48), "QM.ONE");
  // Every field is padded with blanks, so the whole record can be handled as text without being
  // cut short at a NUL.
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST(Names, FieldsAreBlankPaddedAndReadToNulOrBlanks) {
  char field[8];
  SetField(field, "ABC");
  EXPECT_EQ(std::string(field, 8), "ABC     ");
  EXPECT_EQ(FieldText(field), "ABC");
  char nul_ended[8] = {'X', 'Y', '\0', 'Z', 'Z', 'Z', 'Z', 'Z'};
  // A NUL ends the text even when other characters follow it in the field.
  EXPECT_EQ(FieldText(nul_ended), "XY");
  // A value longer than the field is cut to its size without an error, and no terminator is added.
  SetField(field, "TOOLONGNAME");
  EXPECT_EQ(std::string(field, 8), "TOOLONGN");
  EXPECT_TRUE(IsValidName("SYSTEM.PELORINE.PROBLEMS"));
  EXPECT_TRUE(IsValidName("a/b_c%d"));
  EXPECT_FALSE(IsValidName(""));
  EXPECT_FALSE(IsValidName(".."));
  EXPECT_FALSE(IsValidName("has space"));
  // One character more than the 48 a name field can hold.
  EXPECT_FALSE(IsValidName(std::string(49, 'Q')));
}

}  // namespace
}  // namespace guard::mq
