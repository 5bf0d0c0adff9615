#include "platform/crypto/symmetric.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "platform/crypto/block_padding.h"
#include "platform/crypto/context.h"
#include "platform/crypto/crypto_status.h"
#include "platform/crypto/cryptopp_cbc.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool FromCryptopp(SymCipher cipher) { return cipher == SymCipher::kRc5Cbc || cipher == SymCipher::kRc6Cbc; }

EvpCipher EvpOf(SymCipher cipher) {
  switch (cipher) {
    case SymCipher::kRc2Cbc: return EvpCipher::kRc2Cbc;
    case SymCipher::kRc4: return EvpCipher::kRc4;
    case SymCipher::kDesEde3Cbc: return EvpCipher::kDesEde3Cbc;
    case SymCipher::kAes128Cbc: return EvpCipher::kAes128Cbc;
    case SymCipher::kAes192Cbc: return EvpCipher::kAes192Cbc;
    default: return EvpCipher::kAes256Cbc;
  }
}

bool PartiallyOverlap(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.data() == b.data() || a.empty() || b.empty()) return false;
  return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

// Sets up an OpenSSL cipher context: key length for the ciphers that take
// several, RC2's effective key bits, then key, IV and padding.
int InitEvp(EVP_CIPHER_CTX* ctx, const CipherSpec& spec, int encrypt) {
  const EVP_CIPHER* cipher = FetchedCipher(EvpOf(spec.cipher));
  if (cipher == nullptr) return StatusOf(Fault::kNotSupported);
  if (static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) != spec.iv.size()) {
    return StatusOf(Fault::kAlgorithmParameters);
  }
  if (spec.key.empty()) return StatusOf(Fault::kKeyLength);
  if (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  if (EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(spec.key.size())) != 1) {
    return StatusOf(Fault::kKeyLength);
  }
  if (spec.cipher == SymCipher::kRc2Cbc) {
    size_t bits = spec.rc2_effective_bits > 0 ? static_cast<size_t>(spec.rc2_effective_bits) : spec.key.size() * 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                           OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return StatusOf(Fault::kAlgorithmParameters);
  }
  if (EVP_CipherInit_ex2(ctx, nullptr, spec.key.data(), spec.iv.empty() ? nullptr : spec.iv.data(), encrypt, nullptr) !=
      1) {
    return StatusOf(Fault::kKeyLength);
  }
  EVP_CIPHER_CTX_set_padding(ctx, spec.pad ? 1 : 0);
  return 0;
}

// Where an encrypting CBC context's chain stands: the last ciphertext block
// it wrote, once a message ended there.
struct Chain {
  std::array<uint8_t, EVP_MAX_BLOCK_LENGTH> last{};
  bool known = false;
};

// Cipher contexts set up with their key, kept per thread for keys that come
// again (the database key, a reused message key): such a context needs only
// a new IV, where a new one costs the key schedule (RC2's above all) and the
// set-up of its parameters. Bounded; a context that leaves is freed, which
// clears its key schedule, and the copy of its key is wiped. RC4 keeps its
// stream position in the context, so it is never kept.
class KeptContexts {
 public:
  static constexpr size_t kEntries = 8;

  // A context for `spec` in the direction `encrypt`, with its IV and padding
  // set, owned by this cache. Given `ivAsBlock`, a kept context is left with
  // the chain it holds and `*ivAsBlock` says so: the caller then decrypts the
  // IV as a block ahead of its own (see ChainFromIv). Given `chain`, it is
  // pointed at the context's chain, valid until the next Take: a kept
  // context whose chain is known is left there, for the caller to join the
  // IV to its first block (see JoinedFirstBlock); otherwise the IV is set
  // and the chain is not known.
  int Take(const CipherSpec& spec, int encrypt, EVP_CIPHER_CTX*& ctx, bool* ivAsBlock = nullptr,
           Chain** chain = nullptr) {
    auto found = Find(spec, encrypt);
    if (found != entries_.end()) {
      Entry& kept = *found;
      kept.used = ++uses_;
      ctx = kept.ctx.get();
      const bool joined = chain != nullptr && kept.chain.known;
      if (chain != nullptr) *chain = &kept.chain;
      if (ivAsBlock != nullptr) {
        *ivAsBlock = true;
      } else if (!joined) {
        kept.chain.known = false;
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, spec.iv.empty() ? nullptr : spec.iv.data(), encrypt, nullptr) !=
            1) {
          entries_.erase(found);
          return StatusOf(Fault::kLibraryFailure);
        }
      }
      // A new IV leaves the padding as it was: it is set only when it changes.
      if (kept.pad != spec.pad) {
        EVP_CIPHER_CTX_set_padding(ctx, spec.pad ? 1 : 0);
        kept.pad = spec.pad;
      }
      return 0;
    }
    CipherContext made(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!made) return StatusOf(Fault::kNoMemory);
    if (int rc = InitEvp(made.get(), spec, encrypt)) return rc;
    // The context used least recently leaves; the others stay where they
    // are, found again without moving.
    if (entries_.size() == kEntries) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    }
    SecureBuffer key(spec.key.size());
    std::copy(spec.key.begin(), spec.key.end(), key.data());
    entries_.push_back(Entry{spec.cipher, encrypt, spec.rc2_effective_bits, std::move(key), std::move(made), spec.pad,
                             ++uses_});
    ctx = entries_.back().ctx.get();
    if (chain != nullptr) *chain = &entries_.back().chain;
    return 0;
  }

  // Whether a context for `spec` in the direction `encrypt` is kept.
  bool Holds(const CipherSpec& spec, int encrypt) { return Find(spec, encrypt) != entries_.end(); }

 private:
  struct Entry {
    SymCipher cipher;
    int encrypt;
    int rc2_bits;
    SecureBuffer key;
    CipherContext ctx{nullptr, &EVP_CIPHER_CTX_free};
    bool pad;       // the padding the context is set to
    uint64_t used;  // when it was last taken
    Chain chain;

    bool Fits(const CipherSpec& spec, int direction) const {
      return cipher == spec.cipher && encrypt == direction && rc2_bits == spec.rc2_effective_bits &&
             key.size() == spec.key.size() && CRYPTO_memcmp(key.data(), spec.key.data(), key.size()) == 0;
    }
  };

  std::vector<Entry>::iterator Find(const CipherSpec& spec, int encrypt) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Fits(spec, encrypt); });
  }

  std::vector<Entry> entries_;
  uint64_t uses_ = 0;
};

KeptContexts& ThreadContexts() {
  thread_local KeptContexts kept;
  return kept;
}

// A context for `spec`: one this thread keeps, or, for RC4, a new one that
// `owned` frees.
int ContextFor(const CipherSpec& spec, int encrypt, CipherContext& owned, EVP_CIPHER_CTX*& ctx, bool* ivAsBlock,
               Chain** chain) {
  if (spec.cipher != SymCipher::kRc4) return ThreadContexts().Take(spec, encrypt, ctx, ivAsBlock, chain);
  owned.reset(EVP_CIPHER_CTX_new());
  if (!owned) return StatusOf(Fault::kNoMemory);
  ctx = owned.get();
  return InitEvp(ctx, spec, encrypt);
}

// CBC decryption joins each block to the ciphertext block before it, so
// the IV decrypted as a block ahead of the message leaves the chain at the
// IV whatever the context held: one block's work in place of the toolkit's
// setting of an IV, which costs a message under a reused key several percent.
int ChainFromIv(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> iv) {
  uint8_t discarded[EVP_MAX_BLOCK_LENGTH];
  int written = 0;
  const bool ok = iv.size() <= sizeof discarded &&
                  EVP_CipherUpdate(ctx, discarded, &written, iv.data(), static_cast<int>(iv.size())) == 1 &&
                  static_cast<size_t>(written) == iv.size();
  Wipe(std::span<uint8_t>(discarded));
  return ok ? 0 : StatusOf(Fault::kLibraryFailure);
}

// CBC encryption joins each plaintext block to the ciphertext block before
// it, so a context whose chain stands at `chain` encrypts a message under
// `iv` when its first block is joined to both: a block's XOR in place of
// the toolkit's setting of an IV. `in` holds a block at least.
int JoinedFirstBlock(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> iv, const Chain& chain,
                     std::span<const uint8_t> in, std::span<uint8_t> out) {
  uint8_t joined[EVP_MAX_BLOCK_LENGTH];
  int written = 0;
  for (size_t i = 0; i < iv.size(); ++i) joined[i] = in[i] ^ iv[i] ^ chain.last[i];
  const bool ok = EVP_CipherUpdate(ctx, out.data(), &written, joined, static_cast<int>(iv.size())) == 1 &&
                  static_cast<size_t>(written) == iv.size();
  Wipe(std::span<uint8_t>(joined));
  return ok ? 0 : StatusOf(Fault::kLibraryFailure);
}

// Whether the toolkit can queue an error on the way: setting a context up
// can; a kept context that runs input of a checked length into room enough
// cannot, as the padding of a decryption is checked here. The mark costs a
// message under a reused key a few percent, and is spared there.
bool MayQueueErrors(const CipherSpec& spec, int encrypt) {
  return spec.cipher == SymCipher::kRc4 || !ThreadContexts().Holds(spec, encrypt);
}

// Decrypts without the toolkit's padding check, which would queue an error
// for a padding that does not hold, and checks the padding in its place.
int DecryptUnpadding(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len);

int EvpRun(const CipherSpec& spec, int encrypt, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (encrypt == 0 && spec.pad && block > 1) return DecryptUnpadding(spec, in, out, out_len);
  std::optional<ErrorQueueMark> mark;
  if (MayQueueErrors(spec, encrypt)) mark.emplace();
  CipherContext owned(nullptr, &EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* ctx = nullptr;
  const bool cbc = block > 1 && spec.iv.size() == block;
  bool ivAsBlock = false;
  Chain* chain = nullptr;
  if (int rc = ContextFor(spec, encrypt, owned, ctx, encrypt == 0 && !spec.pad && cbc ? &ivAsBlock : nullptr,
                          encrypt == 1 && cbc && in.size() >= block ? &chain : nullptr))
    return rc;
  // The chain is known again only once this message has ended well.
  const bool joining = chain != nullptr && chain->known;
  if (chain != nullptr) chain->known = false;
  if (ivAsBlock) {
    if (int rc = ChainFromIv(ctx, spec.iv)) return rc;
  }
  size_t taken = 0;
  if (joining) {
    if (int rc = JoinedFirstBlock(ctx, spec.iv, *chain, in, out)) return rc;
    taken = block;
  }
  int first = 0;
  int second = 0;
  if (EVP_CipherUpdate(ctx, out.data() + taken, &first, in.data() + taken, static_cast<int>(in.size() - taken)) != 1) {
    return StatusOf(Fault::kLibraryFailure);
  }
  if (EVP_CipherFinal_ex(ctx, out.data() + taken + first, &second) != 1) {
    Wipe(out.first(encrypt ? taken + static_cast<size_t>(first) : in.size()));
    return StatusOf(Fault::kLibraryFailure);
  }
  out_len = taken + static_cast<size_t>(first + second);
  if (chain != nullptr && out_len >= block) {
    std::copy_n(out.data() + out_len - block, block, chain->last.data());
    chain->known = true;
  }
  return 0;
}

int DecryptUnpadding(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  CipherSpec unpadded = spec;
  unpadded.pad = false;
  size_t whole = 0;
  if (int rc = EvpRun(unpadded, 0, in, out, whole)) return rc;
  size_t plain = 0;
  if (!UnpaddedLength(out.first(whole), CipherBlockSize(spec.cipher), plain)) {
    Wipe(out.first(in.size()));
    return StatusOf(Fault::kBadPadding);
  }
  // The pad bytes go, as the toolkit never wrote them.
  Wipe(out.subspan(plain, whole - plain));
  out_len = plain;
  return 0;
}

int Run(const CipherSpec& spec, bool encrypt, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  if (FromCryptopp(spec.cipher)) {
    return encrypt ? CryptoppCbcEncrypt(spec, in, out, out_len) : CryptoppCbcDecrypt(spec, in, out, out_len);
  }
  return EvpRun(spec, encrypt ? 1 : 0, in, out, out_len);
}

// Runs into a scratch buffer and copies the result out when it fits: for
// results of unknown length and for buffers that overlap without coinciding.
int RunThroughScratch(const CipherSpec& spec, bool encrypt, std::span<const uint8_t> in, std::span<uint8_t> out,
                      size_t scratch_size, size_t& out_len) {
  SecureBuffer scratch(scratch_size);
  size_t produced = 0;
  if (int rc = Run(spec, encrypt, in, scratch.span(), produced)) return rc;
  if (produced > out.size()) return StatusOf(Fault::kOutputCapacity);
  std::copy_n(scratch.data(), produced, out.data());
  out_len = produced;
  return 0;
}

// Sets the chain of a context that `Take` set up without padding to stand
// before block `first` of `in`: at the IV from the start, else at the
// ciphertext block before `first` (see ChainFromIv).
int ChainTo(EVP_CIPHER_CTX* ctx, const CipherSpec& spec, std::span<const uint8_t> in, size_t first) {
  if (first == 0) return ChainFromIv(ctx, spec.iv);
  const size_t block = CipherBlockSize(spec.cipher);
  return ChainFromIv(ctx, in.subspan(first - block, block));
}

// Decrypts the blocks [first, end) of `in` into the same places of `plain`
// with a context that `Take` set up without padding, starting from the
// ciphertext block before them. The chain stands at `next` (the block after
// the last one decrypted, 0 when fresh from `Take`): from there it goes on
// as it is.
int DecryptBlocks(EVP_CIPHER_CTX* ctx, const CipherSpec& spec, std::span<const uint8_t> in, size_t first, size_t end,
                  size_t& next, std::span<uint8_t> plain) {
  if (first != next) {
    if (int rc = ChainTo(ctx, spec, in, first)) return rc;
  }
  next = end;
  int written = 0;
  if (EVP_CipherUpdate(ctx, plain.data() + first, &written, in.data() + first, static_cast<int>(end - first)) != 1 ||
      static_cast<size_t>(written) != end - first) {
    return StatusOf(Fault::kLibraryFailure);
  }
  return 0;
}

}  // namespace

size_t CipherBlockSize(SymCipher cipher) {
  switch (cipher) {
    case SymCipher::kRc4: return 1;
    case SymCipher::kRc2Cbc:
    case SymCipher::kDesEde3Cbc:
    case SymCipher::kRc5Cbc: return 8;
    default: return 16;
  }
}

size_t CipherTextLength(const CipherSpec& spec, size_t plain_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (block == 1 || !spec.pad) return plain_len;
  return plain_len + block - plain_len % block;
}

int SymEncrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if ((!spec.pad || block == 1) && in.size() % block != 0) return StatusOf(Fault::kInputLength);
  const size_t needed = CipherTextLength(spec, in.size());
  if (out.size() < needed) return StatusOf(Fault::kOutputCapacity);
  if (PartiallyOverlap(in, out)) return RunThroughScratch(spec, true, in, out, needed, out_len);
  return Run(spec, true, in, out, out_len);
}

int SymDecrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (in.size() % block != 0) return StatusOf(Fault::kInputLength);
  if (spec.pad && block > 1 && in.empty()) return StatusOf(Fault::kInputLength);
  if (out.size() < in.size() || PartiallyOverlap(in, out)) {
    return RunThroughScratch(spec, false, in, out, in.size(), out_len);
  }
  return Run(spec, false, in, out, out_len);
}

int SymDecryptParts(const CipherSpec& spec, std::span<const uint8_t> in, std::span<const ByteRange> parts,
                    std::span<uint8_t> plain, const NextPart& then) {
  const size_t block = CipherBlockSize(spec.cipher);
  if (FromCryptopp(spec.cipher) || block == 1) return StatusOf(Fault::kNotSupported);
  if (in.size() % block != 0 || plain.size() < in.size()) return StatusOf(Fault::kInputLength);
  ErrorQueueMark mark;
  CipherSpec unpadded = spec;
  unpadded.pad = false;
  EVP_CIPHER_CTX* ctx = nullptr;
  if (int rc = ThreadContexts().Take(unpadded, 0, ctx)) return rc;
  size_t next = 0;
  auto decrypt = [&](const ByteRange& part) {
    if (part.length == 0) return 0;
    if (part.offset > in.size() || part.length > in.size() - part.offset) return StatusOf(Fault::kInputLength);
    const size_t first = part.offset / block * block;
    const size_t end = (part.offset + part.length + block - 1) / block * block;
    return DecryptBlocks(ctx, spec, in, first, end, next, plain);
  };
  for (const ByteRange& part : parts) {
    if (int rc = decrypt(part)) return rc;
  }
  return then ? decrypt(then(plain.first(in.size()))) : 0;
}

}  // namespace guard::crypto
