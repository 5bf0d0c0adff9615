#include "protect/range_crypt.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/area_lookup.h"
#include "core/log.h"
#include "core/status.h"
#include "platform/crypto/secure_buffer.h"
#include "protect/area_view.h"
#include "protect/bodycipher.h"
#include "protect/cipherchoice.h"
#include "protect/keycache.h"
#include "protect/keymaterial.h"
#include "protect/keysource.h"
#include "protect/keywrap.h"
#include "protect/ranges.h"
#include "protect/revocation.h"
#include "protect/staged_output.h"
#include "protect/trailer_build.h"

namespace guard {
namespace {

constexpr int8_t kDefaultCipher = 2;
constexpr int8_t kTripleDes = 3;

bool IsRc4(int8_t type) { return type >= 4 && type <= 6; }

int AppendRangeTable(std::span<const RANGE> placed, StagedOutput& out, long& length) {
  ByteWriter w(out.data() + length, static_cast<size_t>(out.size() - length));
  for (const RANGE& p : placed)
    if (!RangeToStrings(RANGE{p.offset, p.length, 0}, w)) return kOutputTooShort;
  length += static_cast<long>(w.written());
  return kOk;
}

}  // namespace
}  // namespace guard

using namespace guard;

int EncryptWithRanges(int32_t appID, const char* user_id, const unsigned char* inData, long inDLen,
                      unsigned char* outData, long* pOutDLen, long nRanges, const RANGE* pInRanges,
                      RANGE* pOutRangesFromEncryptAtOffsets, unsigned char encoding) {
  if (!user_id || !user_id[0] || !inData || inDLen <= 0 || !pOutDLen || nRanges > INT16_MAX)
    return kInvalidParameters;
  if (!pInRanges) return kNullRangeArray;
  if (nRanges < 1) return kNoRangeFound;
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) return rc;
  char choice = 0;
  rc = SetSymmetricEncryptType(&choice);
  if (rc != kOk) return rc;
  const int8_t type = choice ? static_cast<int8_t>(choice) : kDefaultCipher;
  // Every range is encrypted from the start of the key's stream: under RC4
  // two ranges would share it, and another cipher than the configured one
  // would be refused by partners that accept only that one.
  if (IsRc4(type) && nRanges > 1) {
    LogFormat("Range encryption under RC4 takes one range; %ld were given\n", nRanges);
    return kInvalidRequest;
  }

  std::vector<RANGE> ranges(static_cast<size_t>(nRanges));
  rc = GetRangesForEncryptAtOffsets(pInRanges, static_cast<short>(nRanges), ranges.data(), inDLen);
  if (rc != kOk) return rc;

  // A fresh key for every message; each range is encrypted from its start.
  crypto::SecureBuffer key(kMaxMessageKeySize);
  const int keyLen = KeyLengthOf(type);
  rc = GenerateDESKey(key.data(), keyLen);
  if (rc != kOk) return rc;
  if (type == kTripleDes) std::memcpy(key.data() + 16, key.data(), 8);
  const Bytes in(inData, static_cast<size_t>(inDLen));

  std::vector<UserPublicKey> keys;
  rc = Keys().PublicKeys(user_id, keys);
  if (rc != kOk) return rc;

  const size_t bound =
      in.size() + ranges.size() * (16 + kRangeEntrySize) + keys.size() * (kMaxBlockSize + kSectionSize) + kTrailerSize;
  StagedOutput out(outData, *pOutDLen, bound);
  size_t built = 0;
  // Each range is encrypted from its start straight into its place.
  std::vector<RANGE> placed(ranges.size());
  rc = BuildBufferWith(
      in, {out.data(), static_cast<size_t>(out.size())}, built, ranges,
      [&](size_t, Bytes range, MutableBytes room, size_t& written) -> int {
        if (room.size() < WorkBufferSize(range.size())) return kOutputTooShort;
        long length = static_cast<long>(room.size());
        const int status = EncryptRange(range, key.data(), type, room.data(), length);
        written = static_cast<size_t>(length);
        return status;
      },
      placed.data());
  if (rc != kOk) return rc;
  if (pOutRangesFromEncryptAtOffsets) std::copy(placed.begin(), placed.end(), pOutRangesFromEncryptAtOffsets);
  long length = static_cast<long>(built);
  rc = AppendRangeTable(placed, out, length);
  if (rc != kOk) return rc;

  const char cipher = static_cast<char>(type);
  const Bytes messageKey(key.data(), static_cast<size_t>(keyLen));
  const long count = static_cast<long>(keys.size());
  ClusterPrefixArea sections;
  for (const UserPublicKey& k : keys) {
    const char* id = k.user_id.c_str();
    rc = RevocationOutcome(Revocation().CheckUser(id), "Range encryption", id);
    if (rc != kOk) return rc;
    uint8_t wrapped[kMaxBlockSize];
    long wrappedLen = sizeof wrapped;
    rc = WrapKey(messageKey, k.key, kWithPublicKey, wrapped, &wrappedLen, k.modulus_bits);
    if (rc != kOk) return rc;
    rc = count == 1 ? BuildRangeTr(appID, id, out.data(), &length, out.size(), wrapped, wrappedLen, encoding, &cipher,
                                   static_cast<short>(nRanges))
                    : BuildClusterPrefix(id, out.data(), &length, out.size(), wrapped, wrappedLen, count, sections);
    if (rc != kOk) return rc;
  }
  if (count > 1) {
    rc = BuildClusterTr(appID, user_id, out.data(), &length, out.size(), count, static_cast<short>(nRanges), encoding,
                        &cipher);
    if (rc != kOk) return rc;
  }
  return out.Deliver(length, pOutDLen);
}

int DecryptRanges(const TRAILER* pTr, const char* passw, const unsigned char* inData, long inDLen,
                  unsigned char* outData, long* pOutDLen, const RANGE* pInRangesForDecryptAtOffsets,
                  short numRangesForDecryptAtOffsets, RANGE* pOutRangesFromDecryptAtOffsets) {
  if (!pTr || (!inData && inDLen > 0) || inDLen < 0 || !pOutDLen) return kInvalidParameters;
  std::optional<ProtectionArea> area;
  int rc = AreaLookup<ProtectionArea>::Find(1, area);
  if (rc != kOk) return rc;
  rc = SetSymmetricDecryptType(nullptr);
  if (rc != kOk) return rc;

  const RSA_ENCR& member = KeyMember(*pTr);
  Bytes wrapped;
  size_t payloadLen = 0;
  rc = LocateBlock(*pTr, {inData, static_cast<size_t>(inDLen)}, wrapped, payloadLen);
  if (rc != kOk) return rc;
  const size_t tableCount = static_cast<size_t>(pTr->u.range_tr.nRanges);
  const size_t tableLen = tableCount * kRangeEntrySize;
  if (tableLen > payloadLen) return kInvalidTrailer;
  const Bytes body(inData, payloadLen - tableLen);

  std::vector<RANGE> ranges;
  if (pInRangesForDecryptAtOffsets && numRangesForDecryptAtOffsets > 0 && pOutRangesFromDecryptAtOffsets) {
    ranges.resize(static_cast<size_t>(numRangesForDecryptAtOffsets));
    rc = CheckGivenRanges(pInRangesForDecryptAtOffsets, numRangesForDecryptAtOffsets, ranges.data(),
                          static_cast<long>(body.size()), kMaxPieceLength);
    if (rc != kOk) return rc;
  } else {
    pOutRangesFromDecryptAtOffsets = nullptr;
    if (!ReadRangeTable({inData + body.size(), tableLen}, tableCount, ranges) ||
        !RangesFitMessage(ranges, body.size()))
      return kInvalidTrailer;
  }

  rc = RevocationOutcome(Revocation().CheckUser(member.user_id), "Range decryption", member.user_id);
  if (rc != kOk) return rc;
  crypto::SecureBuffer key(kMaxMessageKeySize);
  {
    UserPrivateKey privateKey;
    rc = FetchPrivateKey(member.user_id, passw, privateKey);
    if (rc != kOk) return rc;
    long keyLen = static_cast<long>(key.size());
    rc = UnwrapKey(wrapped, privateKey.bytes(), kWithPublicKey, key.data(), &keyLen, privateKey.modulus_bits);
    if (rc != kOk) return rc;
  }

  // Each range is decrypted straight into its place; a range that fails
  // wipes what was written.
  StagedOutput out(outData, *pOutDLen, body.size() + ranges.size() * 16);
  size_t built = 0;
  std::vector<RANGE> placed(ranges.size());
  rc = BuildBufferWith(
      body, {out.data(), static_cast<size_t>(out.size())}, built, ranges,
      [&](size_t, Bytes range, MutableBytes room, size_t& written) -> int {
        long length = static_cast<long>(room.size());
        const int status = DecryptBody(range, key.data(), pTr->msgSymEncrypt, room.data(), length);
        written = static_cast<size_t>(length);
        return status;
      },
      placed.data());
  if (rc != kOk) return out.Fail(rc);
  if (pOutRangesFromDecryptAtOffsets) std::copy(placed.begin(), placed.end(), pOutRangesFromDecryptAtOffsets);
  return out.Deliver(static_cast<long>(built), pOutDLen);
}
