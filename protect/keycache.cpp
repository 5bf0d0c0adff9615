#include "protect/keycache.h"

#include <array>
#include <cstring>
#include <string_view>

#include "core/status.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/keyreuse_ops.h"
#include "protect/keysource.h"
#include "protect/recordcipher.h"
#include "protect/trailer.h"

namespace guard {
namespace {

constexpr int kRecordCipherBits = 128;
// Plain form of a cached key: owner (48 bytes), cipher type, key length, key.
constexpr size_t kCachedHeader = kUserIdFieldSize + 2;

struct SideBuffers {
  unsigned char* wrapped;
  long& wrappedLen;
  unsigned char* encrypted;
  long& encryptedLen;
};

SideBuffers Side(KEYREUSE& r, CacheSide side) {
  if (side == CacheSide::kSender)
    return {r.pWrappedSymmetricKeyS, r.WrappedKeyLengthS, r.pEncryptedSymmetricKeyS, r.EncryptedKeyLengthS};
  return {r.pWrappedSymmetricKeyR, r.WrappedKeyLengthR, r.pEncryptedSymmetricKeyR, r.EncryptedKeyLengthR};
}

std::string_view OwnerOf(const char* owner) {
  return owner ? std::string_view(owner, strnlen(owner, kUserIdFieldSize - 1)) : std::string_view();
}

}  // namespace

bool HasCacheBuffers(const KEYREUSE* record, CacheSide side) {
  if (!record) return false;
  return side == CacheSide::kSender ? record->pWrappedSymmetricKeyS && record->pEncryptedSymmetricKeyS
                                    : record->pWrappedSymmetricKeyR && record->pEncryptedSymmetricKeyR;
}

void ForgetCachedKey(KEYREUSE& record, CacheSide side) {
  SideBuffers b = Side(record, side);
  if (b.encrypted) crypto::Wipe({b.encrypted, kEncryptedCacheSize});
  b.encryptedLen = 0;
  b.wrappedLen = 0;
  if (side == CacheSide::kSender) std::memset(record.RecipientUserIDS, 0, sizeof record.RecipientUserIDS);
}

bool ReuseSenderKey(KEYREUSE& record) {
  if (CheckKeyReuse(&record) == 0) return true;
  ForgetCachedKey(record, CacheSide::kSender);
  return false;
}

int StoreCachedKey(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes key, Bytes wrapped) {
  if (!HasCacheBuffers(&record, side)) return kOk;
  if (key.empty() || key.size() > kMaxMessageKeySize || wrapped.size() > kWrappedCacheSize) return kInvalidParameters;
  ForgetCachedKey(record, side);

  crypto::SecureBuffer plain(kCachedHeader + key.size());
  ByteWriter w(plain.span());
  w.WriteFixed(OwnerOf(owner), kUserIdFieldSize);
  w.WriteU8(static_cast<uint8_t>(type));
  w.WriteU8(static_cast<uint8_t>(key.size()));
  w.WriteBytes(key);
  crypto::SecureBuffer material(kKeyMaterialSize);
  int rc = Keys().KeyMaterial(material.data());
  if (rc != kOk) return rc;
  SideBuffers b = Side(record, side);
  long encryptedLen = static_cast<long>(kEncryptedCacheSize);
  rc = Encrypt(plain.data(), static_cast<long>(plain.size()), material.data(), b.encrypted, &encryptedLen,
               kRecordCipherBits);
  if (rc != kOk) {
    ForgetCachedKey(record, side);
    return rc;
  }
  if (!wrapped.empty()) std::memcpy(b.wrapped, wrapped.data(), wrapped.size());
  b.wrappedLen = static_cast<long>(wrapped.size());
  b.encryptedLen = encryptedLen;
  if (side == CacheSide::kSender) SetUserId(record.RecipientUserIDS, owner);
  return kOk;
}

int LoadCachedKey(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes wrapped, uint8_t* key,
                  size_t& keyLen, Bytes* cachedWrapped) {
  SideBuffers b = Side(record, side);
  if (!HasCacheBuffers(&record, side) || b.encryptedLen <= 0 || b.encryptedLen > long{kEncryptedCacheSize} ||
      b.wrappedLen < 0 || b.wrappedLen > long{kWrappedCacheSize})
    return kUserNotFound;
  const Bytes cached(b.wrapped, static_cast<size_t>(b.wrappedLen));
  if (!wrapped.empty() &&
      (cached.size() != wrapped.size() || std::memcmp(cached.data(), wrapped.data(), wrapped.size()) != 0))
    return kUserNotFound;

  crypto::SecureBuffer material(kKeyMaterialSize);
  crypto::SecureBuffer plain(kEncryptedCacheSize);
  int rc = Keys().KeyMaterial(material.data());
  if (rc != kOk) return rc;
  long plainLen = static_cast<long>(plain.size());
  rc = Decrypt(b.encrypted, b.encryptedLen, material.data(), plain.data(), &plainLen, kRecordCipherBits);
  if (rc != kOk) return rc;

  ByteReader in(plain.data(), static_cast<size_t>(plainLen));
  Bytes cachedOwner;
  uint8_t cachedType = 0, length = 0;
  if (!in.ReadView(kUserIdFieldSize, cachedOwner) || !in.ReadU8(cachedType) || !in.ReadU8(length) || length == 0 ||
      length > kMaxMessageKeySize || in.remaining() != length)
    return kUserNotFound;
  std::array<uint8_t, kUserIdFieldSize> expectedOwner{};
  const std::string_view wanted = OwnerOf(owner);
  std::memcpy(expectedOwner.data(), wanted.data(), wanted.size());
  if (std::memcmp(cachedOwner.data(), expectedOwner.data(), kUserIdFieldSize) != 0 ||
      static_cast<int8_t>(cachedType) != type)
    return kUserNotFound;
  in.ReadBytes(key, length);
  keyLen = length;
  if (cachedWrapped) *cachedWrapped = cached;
  return kOk;
}

}  // namespace guard
