#include "platform/crypto/private_key_der.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "platform/crypto/crypto_status.h"

namespace guard::crypto {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kNull = 0x05;
// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::array<uint8_t, 9> kRsaEncryption{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr size_t kMaxLengthBytes = 4;

// The primes an RSA key of the toolkit may have, and the names of their
// numbers: the factors, their CRT exponents and the coefficients.
constexpr std::array<const char*, 5> kFactors{OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                              OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4,
                                              OSSL_PKEY_PARAM_RSA_FACTOR5};
constexpr std::array<const char*, 5> kExponents{OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                                OSSL_PKEY_PARAM_RSA_EXPONENT3, OSSL_PKEY_PARAM_RSA_EXPONENT4,
                                                OSSL_PKEY_PARAM_RSA_EXPONENT5};
constexpr std::array<const char*, 4> kCoefficients{OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2,
                                                   OSSL_PKEY_PARAM_RSA_COEFFICIENT3,
                                                   OSSL_PKEY_PARAM_RSA_COEFFICIENT4};

using Number = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The contents of the next DER element, which must carry `tag`; lengths in
// long form take at most four bytes.
bool Element(ByteReader& in, uint8_t tag, Bytes& contents) {
  uint8_t found = 0;
  uint8_t first = 0;
  if (!in.ReadU8(found) || found != tag || !in.ReadU8(first)) return false;
  size_t length = first;
  if ((first & 0x80) != 0) {
    const size_t bytes = first & 0x7F;
    if (bytes == 0 || bytes > kMaxLengthBytes) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) {
      uint8_t byte = 0;
      if (!in.ReadU8(byte)) return false;
      length = length << 8 | byte;
    }
  }
  return in.ReadView(length, contents);
}

// A small non-negative INTEGER, such as a version.
bool SmallInteger(ByteReader& in, uint8_t& value) {
  Bytes contents;
  if (!Element(in, kInteger, contents) || contents.size() != 1 || (contents[0] & 0x80) != 0) return false;
  value = contents[0];
  return true;
}

// A positive INTEGER as a number that the toolkit clears when it frees it.
bool SecretNumber(ByteReader& in, std::vector<Number>& numbers) {
  Bytes value;
  if (!Element(in, kInteger, value) || value.empty() || (value[0] & 0x80) != 0) return false;
  Number number(BN_secure_new(), &BN_clear_free);
  if (!number || BN_bin2bn(value.data(), static_cast<int>(value.size()), number.get()) == nullptr) return false;
  numbers.push_back(std::move(number));
  return true;
}

// The numbers of an RSA key, in the order RSAPrivateKey gives them: n, e, d,
// then for every prime its factor, CRT exponent and (after the first)
// coefficient.
struct RsaNumbers {
  std::vector<Number> n_e_d;
  std::vector<Number> factors;
  std::vector<Number> exponents;
  std::vector<Number> coefficients;
};

// OtherPrimeInfos: a SEQUENCE of {prime, exponent, coefficient}.
bool ReadOtherPrimes(ByteReader& in, RsaNumbers& key) {
  Bytes list;
  if (!Element(in, kSequence, list)) return false;
  ByteReader primes(list);
  while (!primes.empty()) {
    Bytes info;
    if (!Element(primes, kSequence, info)) return false;
    ByteReader fields(info);
    if (!SecretNumber(fields, key.factors) || !SecretNumber(fields, key.exponents) ||
        !SecretNumber(fields, key.coefficients) || !fields.empty()) {
      return false;
    }
  }
  return key.factors.size() > 2 && key.factors.size() <= kFactors.size();
}

// RSAPrivateKey (RFC 8017, appendix A.1.2).
bool ReadRsaPrivateKey(Bytes encoded, RsaNumbers& key) {
  ByteReader outer(encoded);
  Bytes body;
  uint8_t version = 0;
  if (!Element(outer, kSequence, body) || !outer.empty()) return false;
  ByteReader in(body);
  if (!SmallInteger(in, version) || version > 1) return false;
  for (int i = 0; i < 3; ++i) {
    if (!SecretNumber(in, key.n_e_d)) return false;
  }
  if (!SecretNumber(in, key.factors) || !SecretNumber(in, key.factors) || !SecretNumber(in, key.exponents) ||
      !SecretNumber(in, key.exponents) || !SecretNumber(in, key.coefficients)) {
    return false;
  }
  if (version == 1 && !ReadOtherPrimes(in, key)) return false;
  return in.empty();
}

// PrivateKeyInfo (RFC 5208): version, rsaEncryption with absent or NULL
// parameters, the RSAPrivateKey, and attributes that are passed over.
bool ReadPrivateKeyInfo(std::span<const uint8_t> der, RsaNumbers& key) {
  ByteReader outer(Bytes(der.data(), der.size()));
  Bytes info;
  if (!Element(outer, kSequence, info) || !outer.empty()) return false;
  ByteReader in(info);
  uint8_t version = 0;
  Bytes algorithm;
  Bytes encoded;
  if (!SmallInteger(in, version) || version > 1 || !Element(in, kSequence, algorithm) ||
      !Element(in, kOctetString, encoded)) {
    return false;
  }
  ByteReader identifier(algorithm);
  Bytes oid;
  Bytes parameters;
  if (!Element(identifier, kObjectId, oid) || !std::equal(oid.begin(), oid.end(), kRsaEncryption.begin(),
                                                          kRsaEncryption.end())) {
    return false;
  }
  if (!identifier.empty() && (!Element(identifier, kNull, parameters) || !parameters.empty() || !identifier.empty())) {
    return false;
  }
  return ReadRsaPrivateKey(encoded, key);
}

bool Push(OSSL_PARAM_BLD* builder, const char* name, const Number& number) {
  return OSSL_PARAM_BLD_push_BN(builder, name, number.get()) == 1;
}

// The toolkit's key from the numbers. The parameters it is made from hold
// secret numbers, so the toolkit places them where they are cleared on free.
int MakeKey(const RsaNumbers& numbers, PKey& key) {
  ParamBuilder builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!builder) return StatusOf(Fault::kNoMemory);
  bool pushed = Push(builder.get(), OSSL_PKEY_PARAM_RSA_N, numbers.n_e_d[0]) &&
                Push(builder.get(), OSSL_PKEY_PARAM_RSA_E, numbers.n_e_d[1]) &&
                Push(builder.get(), OSSL_PKEY_PARAM_RSA_D, numbers.n_e_d[2]);
  for (size_t i = 0; pushed && i < numbers.factors.size(); ++i) {
    pushed = Push(builder.get(), kFactors[i], numbers.factors[i]) &&
             Push(builder.get(), kExponents[i], numbers.exponents[i]) &&
             (i == 0 || Push(builder.get(), kCoefficients[i - 1], numbers.coefficients[i - 1]));
  }
  if (!pushed) return StatusOf(Fault::kNoMemory);
  Params params(OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
  PKeyContext context(EVP_PKEY_CTX_new_from_name(LibContext(), "RSA", nullptr), &EVP_PKEY_CTX_free);
  if (!params || !context) return StatusOf(Fault::kNoMemory);
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return StatusOf(Fault::kKeyEncoding);
  }
  key.reset(made);
  return 0;
}

}  // namespace

int DecodePrivateRsaKey(std::span<const uint8_t> der, PKey& key) {
  ErrorQueueMark mark;
  RsaNumbers numbers;
  if (!ReadPrivateKeyInfo(der, numbers)) {
    // A bare RSAPrivateKey, as some stored keys are, is read as well.
    numbers = RsaNumbers();
    if (!ReadRsaPrivateKey(Bytes(der.data(), der.size()), numbers)) return StatusOf(Fault::kKeyEncoding);
  }
  return MakeKey(numbers, key);
}

}  // namespace guard::crypto
