#include "keystore/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace guard {
namespace {

TEST(Protocol, RequestRecordsHaveTheirWireLayout) {
  DB_REQ req{};
  req.req_id = REQID_RETRIEVE;
  req.cHnd = 0x01020304;
  ASSERT_TRUE(MakeUserKey("AB", req.key));
  std::vector<uint8_t> out(kDbReqSize);
  ASSERT_EQ(WriteRequest(out, req), kDbReqSize);
  const std::vector<uint8_t> head{0, 84, 0, 0, 1, 2, 3, 4, 0, 2, 'A', 'B', 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 13), head);
  EXPECT_EQ(out[58], 0);
  EXPECT_EQ(out[59], 0);

  UPD_REQ upd{};
  upd.rqst = req;
  upd.rqst.req_id = REQID_INSERT;
  upd.dbRec.recLen = 2712;
  upd.dbRec.recBuf[2715] = 0x99;
  std::vector<uint8_t> big(kUpdReqSize + 10);
  ASSERT_EQ(WriteUpdateRequest(big, upd), kUpdReqSize);
  EXPECT_EQ(big[60], 0x0A);
  EXPECT_EQ(big[61], 0x98);
  EXPECT_EQ(big[60 + 2 + 2715], 0x99);

  UPD_REQ back{};
  ASSERT_TRUE(ReadUpdateRequest(Bytes(big).first(kUpdReqSize), back));
  EXPECT_EQ(back.rqst.cHnd, req.cHnd);
  EXPECT_EQ(back.dbRec.recBuf[2715], 0x99);
  EXPECT_FALSE(ReadUpdateRequest(Bytes(big).first(kUpdReqSize - 1), back));
  EXPECT_EQ(WriteRequest(MutableBytes(out).first(kDbReqSize - 1), req), 0u);
}

TEST(Protocol, RepliesHaveTheirWireLayout) {
  OPEN_RPLY open{REQID_OPEN, -5, 77};
  std::vector<uint8_t> out(kDbRplySize);
  ASSERT_EQ(WriteOpenReply(out, open), kOpenRplySize);
  const std::vector<uint8_t> expected{0, 80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 77};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), expected);

  DB_RPLY rec{};
  rec.openRply.rply_id = REQID_GETFIRST;
  rec.dbRec.recLen = 3;
  std::memcpy(rec.dbRec.recBuf, "xyz", 3);
  ASSERT_EQ(WriteRecordReply(out, rec), kDbRplySize);
  EXPECT_EQ(out[12], 0);
  EXPECT_EQ(out[13], 3);
  EXPECT_EQ(out[14], 'x');
  DB_RPLY rec_back{};
  ASSERT_TRUE(ReadRecordReply(out, rec_back));
  EXPECT_EQ(rec_back.dbRec.recLen, 3);

  KEY_RPLY key{};
  key.openRply.rply_id = REQID_FIRSTKEY;
  key.Key = MasterKey();
  std::vector<uint8_t> kout(kKeyRplySize);
  ASSERT_EQ(WriteKeyReply(kout, key), kKeyRplySize);
  EXPECT_EQ(kout[12], 0);
  EXPECT_EQ(kout[13], 48);
  KEY_RPLY key_back{};
  ASSERT_TRUE(ReadKeyReply(kout, key_back));
  EXPECT_EQ(key_back.Key.keyLen, 48);
}

TEST(Protocol, OnlyUpdateAndInsertCarryARecord) {
  for (int code = INVALID_DBRQST; code <= REQID_REFRESHFROMLDAP + 1; ++code) {
    const bool with_record = code == REQID_UPDATE || code == REQID_INSERT;
    EXPECT_EQ(RequestSizeFor(static_cast<int16_t>(code)), with_record ? kUpdReqSize : kDbReqSize) << code;
  }
}

}  // namespace
}  // namespace guard
