#include "platform/crypto/cryptopp_cbc.h"

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/modes.h>
#include <cryptopp/rc5.h>
#include <cryptopp/rc6.h>

#include <algorithm>

#include "platform/crypto/block_padding.h"
#include "platform/crypto/crypto_status.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::crypto {
namespace {

// Keys the mode with the key, IV and round count of `spec`; Crypto++ reports a
// bad key length or round count by exception, which must not leave here.
int Key(CryptoPP::CipherModeBase& mode, const CipherSpec& spec) {
  if (spec.iv.size() != CipherBlockSize(spec.cipher)) return StatusOf(Fault::kAlgorithmParameters);
  if (!mode.IsValidKeyLength(spec.key.size())) return StatusOf(Fault::kKeyLength);
  try {
    mode.SetKey(spec.key.data(), spec.key.size(),
                CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), spec.rounds)(
                    CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(spec.iv.data(), spec.iv.size())));
  } catch (const CryptoPP::Exception&) {
    return StatusOf(Fault::kAlgorithmParameters);
  }
  return 0;
}

template <typename Cipher>
int Encrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  typename CryptoPP::CBC_Mode<Cipher>::Encryption mode;
  if (int rc = Key(mode, spec)) return rc;
  const size_t block = Cipher::BLOCKSIZE;
  const size_t whole = in.size() - in.size() % block;
  // The whole blocks first: in place they end before the tail that is read next.
  mode.ProcessData(out.data(), in.data(), whole);
  size_t total = whole;
  if (spec.pad) {
    uint8_t last[Cipher::BLOCKSIZE];
    const size_t tail = in.size() - whole;
    std::copy_n(in.data() + whole, tail, last);
    std::fill(last + tail, last + block, static_cast<uint8_t>(block - tail));
    mode.ProcessData(out.data() + whole, last, block);
    Wipe(last);
    total += block;
  }
  out_len = total;
  return 0;
}

template <typename Cipher>
int Decrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  typename CryptoPP::CBC_Mode<Cipher>::Decryption mode;
  if (int rc = Key(mode, spec)) return rc;
  const size_t block = Cipher::BLOCKSIZE;
  mode.ProcessData(out.data(), in.data(), in.size());
  size_t plain = in.size();
  if (spec.pad && !UnpaddedLength(out.first(in.size()), block, plain)) {
    Wipe(out.first(in.size()));
    return StatusOf(Fault::kBadPadding);
  }
  out_len = plain;
  return 0;
}

}  // namespace

int CryptoppCbcEncrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  if (spec.cipher == SymCipher::kRc5Cbc) return Encrypt<CryptoPP::RC5>(spec, in, out, out_len);
  if (spec.cipher == SymCipher::kRc6Cbc) return Encrypt<CryptoPP::RC6>(spec, in, out, out_len);
  return StatusOf(Fault::kNotSupported);
}

int CryptoppCbcDecrypt(const CipherSpec& spec, std::span<const uint8_t> in, std::span<uint8_t> out, size_t& out_len) {
  if (spec.cipher == SymCipher::kRc5Cbc) return Decrypt<CryptoPP::RC5>(spec, in, out, out_len);
  if (spec.cipher == SymCipher::kRc6Cbc) return Decrypt<CryptoPP::RC6>(spec, in, out, out_len);
  return StatusOf(Fault::kNotSupported);
}

}  // namespace guard::crypto
