#include "protect/keycache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

#include "core/status.h"
#include "core/wiped.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/keyreuse_ops.h"
#include "protect/password_proof.h"
#include "protect/keysource.h"
#include "protect/recordcipher.h"
#include "protect/trailer.h"

namespace guard {
namespace {

constexpr int kRecordCipherBits = 128;
// Plain form of a cached key: owner (48 bytes), cipher type, key length, key,
// and for a received key whose password was proved, the proof.
constexpr size_t kCachedHeader = kUserIdFieldSize + 2;
using Proof = PasswordProof;
constexpr size_t kProofSize = std::tuple_size_v<Proof>;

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

// The cached keys this thread opened last, in clear beside the encrypted form
// and key material they came from. A reused key is opened once per message
// on each side, and the record cipher's decryption costs more than the
// message's own body cipher; the thread's kept cipher contexts hold the same
// key in their schedules meanwhile, so this adds no new exposure. Entries are
// wiped when replaced, when their record forgets the key and at thread exit.
class OpenedKeys {
 public:
  // The plain form kept for `encrypted` under `material`, read in place: it
  // stays until the thread keeps or drops another.
  bool Find(Bytes encrypted, const uint8_t* material, Bytes& plain) {
    for (Entry& e : entries_) {
      if (!e.Holds(encrypted) || CRYPTO_memcmp(e.material.data(), material, kKeyMaterialSize) != 0) continue;
      plain = Bytes(e.plain.data(), e.plainLen);
      e.used = ++uses_;
      return true;
    }
    return false;
  }

  // In place of the entry used least recently: the entries stay where they
  // are, as a thread that sends and receives uses both at every message.
  Bytes Keep(Bytes encrypted, const uint8_t* material, Bytes plain) {
    Entry& e = *std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.used < b.used; });
    e.Clear();
    std::memcpy(e.encrypted.data(), encrypted.data(), encrypted.size());
    e.encryptedLen = encrypted.size();
    std::memcpy(e.material.data(), material, kKeyMaterialSize);
    std::memcpy(e.plain.data(), plain.data(), plain.size());
    e.plainLen = plain.size();
    e.used = ++uses_;
    return Bytes(e.plain.data(), e.plainLen);
  }

  void Drop(Bytes encrypted) {
    for (Entry& e : entries_)
      if (e.Holds(encrypted)) e.Clear();
  }

 private:
  struct Entry {
    std::array<uint8_t, kEncryptedCacheSize> encrypted{};
    size_t encryptedLen = 0;
    std::array<uint8_t, kKeyMaterialSize> material{};
    std::array<uint8_t, kEncryptedCacheSize> plain{};
    size_t plainLen = 0;
    uint64_t used = 0;  // when it was last kept or found

    bool Holds(Bytes blob) const {
      return encryptedLen != 0 && encryptedLen == blob.size() &&
             std::memcmp(encrypted.data(), blob.data(), blob.size()) == 0;
    }
    void Clear() {
      crypto::Wipe(material);
      crypto::Wipe(plain);
      encryptedLen = plainLen = 0;
    }
    ~Entry() { Clear(); }
  };

  // One per side: a thread that both sends and receives keeps both.
  std::array<Entry, 2> entries_;
  uint64_t uses_ = 0;
};

OpenedKeys& ThreadOpenedKeys() {
  thread_local OpenedKeys opened;
  return opened;
}

// The plain form of a side's cached key (owner, cipher type, key length,
// key), as the thread's opened keys hold it: valid until the thread opens or
// drops another.
int OpenCachedKey(Bytes encrypted, Bytes& plain) {
  std::array<uint8_t, kKeyMaterialSize> material{};
  int rc = Keys().KeyMaterial(material.data());
  if (rc == kOk && !ThreadOpenedKeys().Find(encrypted, material.data(), plain)) {
    Wiped<uint8_t[kEncryptedCacheSize]> opened;
    long len = static_cast<long>(sizeof *opened);
    rc = Decrypt(encrypted.data(), static_cast<long>(encrypted.size()), material.data(), *opened, &len,
                 kRecordCipherBits);
    if (rc == kOk) plain = ThreadOpenedKeys().Keep(encrypted, material.data(), {*opened, static_cast<size_t>(len)});
  }
  crypto::Wipe(material);
  return rc;
}

}  // namespace

bool HasCacheBuffers(const KEYREUSE* record, CacheSide side) {
  if (!record) return false;
  return side == CacheSide::kSender ? record->pWrappedSymmetricKeyS && record->pEncryptedSymmetricKeyS
                                    : record->pWrappedSymmetricKeyR && record->pEncryptedSymmetricKeyR;
}

void ForgetCachedKey(KEYREUSE& record, CacheSide side) {
  SideBuffers b = Side(record, side);
  if (b.encrypted && b.encryptedLen > 0 && b.encryptedLen <= long{kEncryptedCacheSize})
    ThreadOpenedKeys().Drop({b.encrypted, static_cast<size_t>(b.encryptedLen)});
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

int StoreCachedKey(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes key, Bytes wrapped,
                   const char* provedPassword) {
  if (!HasCacheBuffers(&record, side)) return kOk;
  if (key.empty() || key.size() > kMaxMessageKeySize || wrapped.size() > kWrappedCacheSize) return kInvalidParameters;
  ForgetCachedKey(record, side);

  const bool withProof = side == CacheSide::kReceiver && provedPassword != nullptr;
  crypto::SecureBuffer plain(kCachedHeader + key.size() + (withProof ? kProofSize : 0));
  ByteWriter w(plain.span());
  w.WriteFixed(OwnerOf(owner), kUserIdFieldSize);
  w.WriteU8(static_cast<uint8_t>(type));
  w.WriteU8(static_cast<uint8_t>(key.size()));
  w.WriteBytes(key);
  int rc = kOk;
  if (withProof) {
    Proof proof{};
    rc = ProvePassword(provedPassword, proof);
    w.WriteBytes(proof);
    crypto::Wipe(proof);
    if (rc != kOk) return rc;
  }
  crypto::SecureBuffer material(kKeyMaterialSize);
  rc = Keys().KeyMaterial(material.data());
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

namespace {

// LoadCachedKey that also gives the proof kept with the key, when there is
// one (`hasProof`).
int LoadKeyAndProof(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes wrapped, uint8_t* key,
                    size_t& keyLen, Bytes* cachedWrapped, Proof& proof, bool& hasProof) {
  SideBuffers b = Side(record, side);
  if (!HasCacheBuffers(&record, side) || b.encryptedLen <= 0 || b.encryptedLen > long{kEncryptedCacheSize} ||
      b.wrappedLen < 0 || b.wrappedLen > long{kWrappedCacheSize})
    return kUserNotFound;
  const Bytes cached(b.wrapped, static_cast<size_t>(b.wrappedLen));
  if (!wrapped.empty() &&
      (cached.size() != wrapped.size() || std::memcmp(cached.data(), wrapped.data(), wrapped.size()) != 0))
    return kUserNotFound;

  Bytes plain;
  if (int rc = OpenCachedKey({b.encrypted, static_cast<size_t>(b.encryptedLen)}, plain)) return rc;

  ByteReader in(plain);
  Bytes cachedOwner;
  uint8_t cachedType = 0, length = 0;
  if (!in.ReadView(kUserIdFieldSize, cachedOwner) || !in.ReadU8(cachedType) || !in.ReadU8(length) || length == 0 ||
      length > kMaxMessageKeySize || (in.remaining() != length && in.remaining() != length + kProofSize))
    return kUserNotFound;
  // The owner field holds the id padded with zero bytes.
  const std::string_view wanted = OwnerOf(owner);
  if (!std::equal(wanted.begin(), wanted.end(), cachedOwner.begin(),
                  [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }) ||
      std::any_of(cachedOwner.begin() + static_cast<long>(wanted.size()), cachedOwner.end(),
                  [](uint8_t b) { return b != 0; }) ||
      static_cast<int8_t>(cachedType) != type)
    return kUserNotFound;
  in.ReadBytes(key, length);
  keyLen = length;
  hasProof = in.remaining() == kProofSize;
  if (hasProof) in.ReadBytes(proof.data(), kProofSize);
  if (cachedWrapped) *cachedWrapped = cached;
  return kOk;
}

}  // namespace

int LoadCachedKey(KEYREUSE& record, CacheSide side, const char* owner, int8_t type, Bytes wrapped, uint8_t* key,
                  size_t& keyLen, Bytes* cachedWrapped) {
  Proof proof{};
  bool hasProof = false;
  const int rc = LoadKeyAndProof(record, side, owner, type, wrapped, key, keyLen, cachedWrapped, proof, hasProof);
  crypto::Wipe(proof);
  return rc;
}

int LoadReceivedKey(KEYREUSE& record, const char* owner, int8_t type, Bytes wrapped, const char* password,
                    uint8_t* key, size_t& keyLen, bool& proved) {
  proved = false;
  Proof kept{};
  bool hasProof = false;
  int rc = LoadKeyAndProof(record, CacheSide::kReceiver, owner, type, wrapped, key, keyLen, nullptr, kept, hasProof);
  if (rc == kOk && hasProof) proved = PasswordMatches(password, kept);
  crypto::Wipe(kept);
  return rc;
}

}  // namespace guard
