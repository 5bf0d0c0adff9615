#include "protect/envelope.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/status.h"
#include "core/wiped.h"
#include "protect/area_view.h"
#include "protect/bodycipher.h"
#include "protect/cipherchoice.h"
#include "protect/keycache.h"
#include "protect/keysource.h"
#include "protect/keywrap.h"
#include "protect/revocation.h"
#include "protect/staged_output.h"
#include "protect/trailer_build.h"

namespace guard {
namespace {

constexpr int8_t kDefaultCipher = 2;
// Most any cipher adds to a body.
constexpr size_t kMaxPadding = 16;

bool IsPattern(const char* user_id) {
  const std::string_view id(user_id);
  return !id.empty() && id.back() == '*';
}

bool IsRc4(int8_t type) { return type >= 4 && type <= 6; }

struct Wrapped {
  uint8_t bytes[kMaxBlockSize];
  long length = 0;
};

// Closes a message whose body is in `out` for the recipients in `keys`.
int CloseEnvelope(int32_t appID, const char* user_id, const std::vector<UserPublicKey>& keys, Bytes key, int8_t type,
                  unsigned char encoding, StagedOutput& out, long& length, Wrapped& single) {
  const char cipher = static_cast<char>(type);
  const long count = static_cast<long>(keys.size());
  ClusterPrefixArea area;
  for (const UserPublicKey& k : keys) {
    Wrapped wrapped;
    wrapped.length = static_cast<long>(sizeof wrapped.bytes);
    int rc = WrapKey(key, k.key, kWithPublicKey, wrapped.bytes, &wrapped.length, k.modulus_bits);
    if (rc != kOk) return rc;
    if (count == 1) {
      single = wrapped;
      return BuildEncryptTr(appID, k.user_id.c_str(), out.data(), &length, out.size(), wrapped.bytes, wrapped.length,
                            encoding, &cipher);
    }
    rc = BuildClusterPrefix(k.user_id.c_str(), out.data(), &length, out.size(), wrapped.bytes, wrapped.length, count,
                            area);
    if (rc != kOk) return rc;
  }
  return BuildClusterTr(appID, user_id, out.data(), &length, out.size(), count, 0, encoding, &cipher);
}

}  // namespace
}  // namespace guard

using namespace guard;

int EnvelopeMsg(int32_t appID, const char* user_id, const unsigned char* inData, long inDLen, unsigned char* outData,
                long* pOutDLen, unsigned char encoding, KEYREUSE* pKeyReuse, long* reason) {
  if (!user_id || !user_id[0] || (!inData && inDLen > 0) || inDLen < 0 || !pOutDLen || (!outData && *pOutDLen > 0))
    return kInvalidParameters;
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) return rc;
  KEYREUSE& record = pKeyReuse ? *pKeyReuse : area->KeyReuseData;

  char choice = 0;
  rc = SetSymmetricEncryptType(&choice);
  if (rc != kOk) return rc;
  rc = RevocationOutcome(Revocation().CheckUser(user_id), "Encryption", user_id);
  if (rc != kOk) return rc;
  const int8_t type = choice ? static_cast<int8_t>(choice) : kDefaultCipher;
  if (reason) *reason = 0;

  // One key stream must never encrypt two messages, and a key made for one
  // recipient (or cipher) never serves another.
  Wiped<uint8_t[kMaxMessageKeySize]> key;
  size_t cachedLen = 0;
  Bytes cachedWrapped;
  bool reuse = !IsRc4(type) && !IsPattern(user_id) &&
               std::strncmp(record.RecipientUserIDS, user_id, sizeof record.RecipientUserIDS) == 0 &&
               ReuseSenderKey(record);
  if (reuse) {
    rc = LoadCachedKey(record, CacheSide::kSender, user_id, type, {}, *key, cachedLen, &cachedWrapped);
    if (rc != kOk && rc != kUserNotFound) return rc;
    reuse = rc == kOk;
    if (!reuse) key.Wipe();
  }

  std::vector<UserPublicKey> keys;
  size_t bound = static_cast<size_t>(inDLen) + kMaxPadding + kMaxBlockSize + kTrailerSize;
  if (!reuse) {
    rc = Keys().PublicKeys(user_id, keys);
    if (rc != kOk) return rc;
    bound += keys.size() * (kMaxBlockSize + kSectionSize);
  }

  StagedOutput out(outData, *pOutDLen, bound);
  int keyLen = 0;
  long length = out.size();
  rc = EncryptBody({inData, static_cast<size_t>(inDLen)}, *key, keyLen, type, out.data(), length);
  if (rc != kOk) return rc;
  const char cipher = static_cast<char>(type);
  if (reuse) {
    rc = BuildEncryptTr(appID, user_id, out.data(), &length, out.size(), cachedWrapped.data(),
                        static_cast<long>(cachedWrapped.size()), encoding, &cipher);
    return rc != kOk ? rc : out.Deliver(length, pOutDLen);
  }

  if (reason) *reason = 1;
  Wrapped single;
  rc = CloseEnvelope(appID, user_id, keys, {*key, static_cast<size_t>(keyLen)}, type, encoding, out, length,
                     single);
  if (rc != kOk) return rc;
  rc = out.Deliver(length, pOutDLen);
  if (rc != kOk) return rc;
  if (keys.size() == 1 && !IsPattern(user_id))
    return StoreCachedKey(record, CacheSide::kSender, user_id, type, {*key, static_cast<size_t>(keyLen)},
                          {single.bytes, static_cast<size_t>(single.length)});
  ForgetCachedKey(record, CacheSide::kSender);
  return kOk;
}

int OpenMsgEnvelope(const TRAILER* pTr, const char* passw, const unsigned char* inData, long inDLen,
                    unsigned char* outData, long* pOutDLen, KEYREUSE* pKeyReuse, long* reason) {
  if (!pTr || (!inData && inDLen > 0) || inDLen < 0 || !pOutDLen) return kInvalidParameters;
  if (reason) *reason = 0;
  Wiped<uint8_t[kMaxMessageKeySize]> key;
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) return rc;
  KEYREUSE& record = pKeyReuse ? *pKeyReuse : area->KeyReuseData;
  const bool debug = record.KeyPLRExitDebug == 1;
  const RSA_ENCR& member = KeyMember(*pTr);
  const char* user = member.user_id;

  rc = RevocationOutcome(Revocation().CheckUser(user), "Decryption", user);
  if (rc != kOk) return rc;

  Bytes wrapped;
  size_t payloadLen = 0;
  rc = LocateBlock(*pTr, {inData, static_cast<size_t>(inDLen)}, wrapped, payloadLen);
  if (rc != kOk) return rc;
  const int8_t type = pTr->msgSymEncrypt;
  if (debug) LogFormat("OpenMsgEnvelope: KeyInUseFlag=%d\n", record.WrappedKeyLengthR > 0 ? 0 : 1);

  // A kept key of this wrapped form needs no private key: only the password
  // check, which a password proved on this thread passes without a fetch.
  size_t keyLen = 0;
  bool proved = false;
  rc = LoadReceivedKey(record, user, type, wrapped, passw, *key, keyLen, proved);
  if (rc == kOk && debug) LogMsg("Reusing symmetric key\n");
  if (rc != kOk && rc != kUserNotFound) {
    if (debug) LogFormat(" rc=%d from Decrypt\n", rc);
    return rc;
  }
  if (rc == kOk && !proved) {
    UserPrivateKey privateKey;
    rc = FetchPrivateKey(user, passw, privateKey);
    if (rc != kOk) return rc;
    rc = StoreCachedKey(record, CacheSide::kReceiver, user, type, {*key, keyLen}, wrapped, passw);
    if (rc != kOk) return rc;
  } else if (rc == kUserNotFound) {
    UserPrivateKey privateKey;
    rc = FetchPrivateKey(user, passw, privateKey);
    if (rc != kOk) return rc;
    long unwrapped = static_cast<long>(sizeof *key);
    if (debug && pTr->version > 3 && pTr->blob_length != 0) {
      LogFormat(" Calling RSADecrypt with blob_len=%ld, priv_klen=%d, SLen=%ld, ModulusSize=%d\n",
                static_cast<long>(wrapped.size()), privateKey.length, unwrapped, privateKey.modulus_bits);
    } else if (debug) {
      LogFormat(" Calling RSADecrypt with KeyLen=%ld, priv_klen=%d, SLen=%ld, ModulusSize=%d\n",
                static_cast<long>(wrapped.size()), privateKey.length, unwrapped, privateKey.modulus_bits);
    }
    rc = UnwrapKey(wrapped, privateKey.bytes(), kWithPublicKey, *key, &unwrapped, privateKey.modulus_bits);
    if (rc != kOk) {
      if (debug) LogFormat(" rc=%d from RSADecrypt\n", rc);
      return rc;
    }
    keyLen = static_cast<size_t>(unwrapped);
    if (debug) LogFormat(" Calling Encrypt with SLen=%ld, EncKeyLen=%ld\n", static_cast<long>(keyLen), static_cast<long>(keyLen) + 16);
    rc = StoreCachedKey(record, CacheSide::kReceiver, user, type, {*key, keyLen}, wrapped, passw);
    if (rc != kOk) {
      if (debug) LogFormat(" rc=%d from Encrypt\n", rc);
      return rc;
    }
  }

  // The clear body is never longer than the ciphertext; the decryption
  // restriction is loaded and applied where the body is decrypted.
  StagedOutput out(outData, *pOutDLen, payloadLen);
  long clearLen = out.size();
  if (debug) LogFormat(" Calling DecryptDES with inDLen=%ld, OutDLen=%ld\n", static_cast<long>(payloadLen), clearLen);
  rc = DecryptBody({inData, payloadLen}, *key, type, out.data(), clearLen);
  if (rc != kOk) {
    if (debug) LogFormat(" rc=%d from DecryptDES\n", rc);
    return out.Fail(rc);
  }
  return out.Deliver(clearLen, pOutDLen);
}
