#include "keystore/export_string.h"

#include <cstring>
#include <utility>

#include "core/codepage.h"
#include "core/status.h"

namespace guard {
namespace {

bool MakeItem(ByteWriter& out, uint8_t tag, Bytes value) {
  return out.WriteU8(tag) && out.WriteU16(static_cast<uint16_t>(value.size())) && out.WriteBytes(value);
}

// Length of a zero-terminated text field; the field's size when it has no
// terminator.
size_t TextLength(const char* field, size_t size) { return strnlen(field, size); }

// The user-ID value: the ID's characters, or the whole (zero) field when the
// ID is empty.
Bytes UserIDValue(const ExportedUser& user) {
  size_t n = TextLength(user.user_id.data(), user.user_id.size());
  return {reinterpret_cast<const uint8_t*>(user.user_id.data()), n == 0 ? user.user_id.size() : n};
}

// Copies a text value into its field; it must leave room for the terminator.
template <size_t N>
bool CopyText(Bytes value, std::array<char, N>& field) {
  if (value.size() > N || (value.size() == N && value[N - 1] != 0)) return false;
  field.fill(0);
  std::memcpy(field.data(), value.data(), value.size());
  return true;
}

template <size_t N>
bool CopyKey(Bytes value, std::array<uint8_t, N>& field, int16_t& length) {
  if (value.size() > N) return false;
  field.fill(0);
  std::memcpy(field.data(), value.data(), value.size());
  length = static_cast<int16_t>(value.size());
  return true;
}

// Parses one item value into the record. Values that do not fit their field
// refuse the string; unknown tags are skipped.
int GetToken(uint8_t tag, Bytes value, ExportedUser& user) {
  bool ok = true;
  switch (tag) {
    case kItemUserID: ok = CopyText(value, user.user_id); break;
    case kItemPassword: ok = CopyText(value, user.password); break;
    case kItemPublicKey: ok = CopyKey(value, user.publ_key, user.publ_klen); break;
    case kItemPrivateKey: ok = CopyKey(value, user.priv_key, user.priv_klen); break;
    case kItemCharSet:
      ok = value.size() == 1;
      if (ok) user.chrSetID = value[0];
      break;
    case kItemCreateDate:
    case kItemExpireDate:
      ok = value.size() == 4;
      if (ok) (tag == kItemCreateDate ? user.createDate : user.expireDate) = static_cast<int32_t>(LoadBe32(value.data()));
      break;
    case kItemModulusSize:
      ok = value.size() == 2;
      if (ok) user.rsaModulusSize = static_cast<int16_t>(LoadBe16(value.data()));
      break;
    default: break;
  }
  return ok ? kOk : kInvalidUserInfoBuffer;
}

int ParseItems(ByteReader items, ExportedUser& user) {
  while (!items.empty()) {
    uint8_t tag = 0;
    uint16_t itemLen = 0;
    Bytes value;
    if (!items.ReadU8(tag) || !items.ReadU16(itemLen) || !items.ReadView(itemLen, value)) {
      return kInvalidUserInfoBuffer;
    }
    if (int rc = GetToken(tag, value, user); rc != kOk) return rc;
  }
  return kOk;
}

// Brings the text fields from the sender's character set into ours.
int ToLocalCharSet(ExportedUser& user) {
  size_t idLength = TextLength(user.user_id.data(), user.user_id.size());
  if (idLength == 0) idLength = user.user_id.size();
  int rc = ConvertString(user.user_id.data(), static_cast<int>(idLength), user.chrSetID);
  if (rc == kOk) {
    rc = ConvertString(user.password.data(),
                       static_cast<int>(TextLength(user.password.data(), user.password.size())), user.chrSetID);
  }
  if (rc == kOk) rc = SetLocalCharSetID(&user.chrSetID);
  return rc;
}

}  // namespace

int WriteExportString(const ExportedUser& user, MutableBytes out, size_t& length) {
  if (TextLength(user.user_id.data(), user.user_id.size()) == user.user_id.size() || user.publ_klen < 0 ||
      static_cast<size_t>(user.publ_klen) > user.publ_key.size()) {
    return kInvalidUserInfoBuffer;
  }
  uint8_t create[4], expire[4], modulus[2];
  StoreBe32(create, static_cast<uint32_t>(user.createDate));
  StoreBe32(expire, static_cast<uint32_t>(user.expireDate));
  StoreBe16(modulus, static_cast<uint16_t>(user.rsaModulusSize));
  // The items every string carries after its header, in this order.
  const std::array<std::pair<uint8_t, Bytes>, 6> exportItems{{
      {kItemUserID, UserIDValue(user)},
      {kItemPublicKey, Bytes(user.publ_key.data(), static_cast<size_t>(user.publ_klen))},
      {kItemCharSet, Bytes(&user.chrSetID, 1)},
      {kItemCreateDate, create},
      {kItemExpireDate, expire},
      {kItemModulusSize, modulus},
  }};

  size_t total = kItemHeaderSize;
  for (const auto& [tag, value] : exportItems) total += kItemHeaderSize + value.size();
  if (out.size() < total) return kOutputTooShort;

  ByteWriter w(out.first(total));
  bool ok = w.WriteU8(kItemHeader) && w.WriteU16(static_cast<uint16_t>(total));
  for (const auto& [tag, value] : exportItems) ok = ok && MakeItem(w, tag, value);
  if (!ok) return kOutputTooShort;
  length = total;
  return kOk;
}

int ReadExportString(Bytes in, ExportedUser& user, size_t& length) {
  ByteReader header(in);
  uint8_t tag = 0;
  uint16_t total = 0;
  if (!header.ReadU8(tag) || tag != kItemHeader || !header.ReadU16(total) || total < kItemHeaderSize ||
      total > in.size()) {
    return kInvalidUserInfoBuffer;
  }
  user.Clear();
  int rc = ParseItems(ByteReader(in.subspan(kItemHeaderSize, total - kItemHeaderSize)), user);
  if (rc == kOk) {
    if (user.rsaModulusSize == 0) user.rsaModulusSize = kDefaultExportModulusSize;
    rc = ToLocalCharSet(user);
  }
  if (rc != kOk) {
    user.Clear();
    return rc;
  }
  length = total;
  return kOk;
}

}  // namespace guard
