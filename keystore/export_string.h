// User export strings.
//
// A system hands its users' public keys to another system as export strings,
// one per user, written back to back into export messages and files. A string
// is a sequence of items: a one-byte tag, a big-endian 16-bit value length and
// the value. The first item (tag 16) has no value; its length field holds the
// length of the whole string, which says where the next string begins.
//
// Export strings arrive from other systems: the parser checks every length
// against the bytes it was given and against the field the value goes to.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/bytes.h"

namespace guard {

// Item tags.
inline constexpr uint8_t kItemHeader = 16;
inline constexpr uint8_t kItemUserID = 17;
inline constexpr uint8_t kItemPassword = 18;
inline constexpr uint8_t kItemPublicKey = 19;
inline constexpr uint8_t kItemPrivateKey = 20;
inline constexpr uint8_t kItemCharSet = 21;
inline constexpr uint8_t kItemCreateDate = 22;
inline constexpr uint8_t kItemExpireDate = 23;
inline constexpr uint8_t kItemModulusSize = 25;

inline constexpr size_t kItemHeaderSize = 3;
// Modulus size of a user whose string does not carry one.
inline constexpr int16_t kDefaultExportModulusSize = 800;

// The values an export string carries, in host order. Text fields are
// zero-terminated within their fields. Wiped when destroyed: a parsed string
// may carry a password or a private key.
struct ExportedUser {
  std::array<char, 48> user_id{};
  std::array<char, 20> password{};
  int16_t publ_klen = 0;
  int16_t priv_klen = 0;
  std::array<uint8_t, 512> publ_key{};
  std::array<uint8_t, 2048> priv_key{};
  int32_t createDate = 0;
  int32_t expireDate = 0;
  uint8_t chrSetID = 0;
  int16_t rsaModulusSize = 0;

  ExportedUser() = default;
  ExportedUser(const ExportedUser&) = delete;
  ExportedUser& operator=(const ExportedUser&) = delete;
  ~ExportedUser() { Clear(); }
  // Back to the empty record: every field zero.
  void Clear() { OPENSSL_cleanse(this, sizeof *this); }
};
static_assert(std::is_standard_layout_v<ExportedUser>);

// Writes the export string of `user` (user ID, public key, character-set
// code, dates, modulus size) at the start of `out`; `length` receives its
// length. 1030 when `out` is too short, with nothing written; 1048 when a
// field of `user` is out of range.
int WriteExportString(const ExportedUser& user, MutableBytes out, size_t& length);

// Parses the export string at the start of `in` into `user`, with its text
// fields converted to the local character set; `length` receives the string's
// length, at which the next string begins. 1048 "Invalid user info buffer"
// when the string is malformed or a value does not fit its field, 1039 when
// its character-set code is unknown.
int ReadExportString(Bytes in, ExportedUser& user, size_t& length);

}  // namespace guard
