/*
 * Reads PKCS #12 files into a flat list of bags and writes a file for one key and its certificate.
 * Reading converts the password to UTF-8, parses the file, checks its MAC if there is one, walks
 * the safes with BagReader, and finally joins keys to their certificates. Iteration counts are
 * bounded before the library derives a key from them, since a derivation cannot be stopped once
 * begun. The bags live in one contents object, which lends pointers to the caller until it is
 * destroyed.
 */
#include "platform/certs/pkcs12.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/status.h"
#include "platform/certs/cert_status.h"
#include "platform/certs/handles.h"
#include "platform/crypto/context.h"
#include "platform/crypto/rsa.h"
#include "platform/crypto/secure_buffer.h"

namespace guard::certs {
namespace {

using Pkcs12Ptr = std::unique_ptr<PKCS12, FreeWith<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using PbeParamPtr = std::unique_ptr<PBEPARAM, FreeWith<PBEPARAM, PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, FreeWith<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, FreeWith<PBKDF2PARAM, PBKDF2PARAM_free>>;
// The stack owns its elements, so freeing the stack alone would leak each PKCS7 in it. The deleter
// below does the same for bags.
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// Nested safe contents are followed this deep.
constexpr int kMaxNesting = 8;
// Key derivations a file asks for are refused beyond this many iterations:
// real files use a few thousand, and a hostile count would hold the program
// for hours.
constexpr long kMaxIterations = 1000000;
// What the export derives its keys and its MAC key with.
constexpr int kExportIterations = 2048;

int Status(Fault fault) { return StatusOf(fault); }

// The password as the text the library converts (UTF-8 to BMPString) into
// exactly `bmp`: every two-byte character written as UTF-8. False unless
// `bmp` is a whole BMPString form: an even length, one zero character at
// its end and none before, no surrogate halves.
bool TextForBmp(Bytes bmp, crypto::SecureBuffer& text, int& length) {
  // The shortest form accepted is the two zero bytes of an empty password, which gives a length of
  // 0.
  if (bmp.size() < 2 || bmp.size() % 2 != 0 || bmp[bmp.size() - 2] != 0 || bmp[bmp.size() - 1] != 0) return false;
  const size_t characters = bmp.size() / 2 - 1;
  // A two-byte character needs at most three bytes of UTF-8, so this bound holds without checks in
  // the loop. The extra byte leaves room for a terminator and keeps the buffer from being empty.
  text = crypto::SecureBuffer(characters * 3 + 1);
  size_t at = 0;
  for (size_t i = 0; i < characters; ++i) {
    // Characters are big-endian. For 00 41 20 AC 00 00 there are two characters and a buffer of 7
    // bytes: 0x0041 becomes 41, 0x20AC becomes E2 82 AC, and the length is 4.
    const unsigned int c = (static_cast<unsigned int>(bmp[2 * i]) << 8) | bmp[2 * i + 1];
    // A zero inside the text would end it early wherever the library reads it as a C string.
    // Surrogate halves have no UTF-8 form of their own.
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    uint8_t* out = text.data() + at;
    if (c < 0x80) {
      out[0] = static_cast<uint8_t>(c);
      at += 1;
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits: 0x00E9 becomes C3 A9.
      out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      at += 2;
    } else {
      out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      at += 3;
    }
  }
  length = static_cast<int>(at);
  return true;
}

bool WithinBound(const ASN1_INTEGER* iterations) {
  if (iterations == nullptr) return true;  // absent: one iteration
  // A number too large for a long comes back as -1, so the lower bound refuses it as well as zero
  // and negative counts. 1000000 passes and 1000001 does not.
  const long count = ASN1_INTEGER_get(iterations);
  return count > 0 && count <= kMaxIterations;
}

// The key derivation a password-based encryption names: PKCS #12 PBE, or
// PBES2 with PBKDF2, within the iteration bound. Anything else is refused.
bool AcceptableDerivation(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr || algorithm->parameter == nullptr) return false;
  // Any algorithm other than PBES2 is judged by its parameters, which must parse as a salt and an
  // iteration count.
  if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
    PbeParamPtr pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    return pbe && WithinBound(pbe->iter);
  }
  Pbe2ParamPtr pbe2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
  // PBES2 nests the derivation one level down with parameters of its own, so the count is reached
  // only after a second unpacking. Other derivations, such as scrypt, state their cost in other
  // terms and are turned away here.
  if (!pbe2 || pbe2->keyfunc == nullptr || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
      pbe2->keyfunc->parameter == nullptr)
    return false;
  Pbkdf2ParamPtr kdf(
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  return kdf && WithinBound(kdf->iter);
}

}  // namespace
}  // namespace guard::certs

using namespace guard::certs;

struct CertcPkcs12Contents {
  // One entry of the result. Which members are filled depends on the kind: certificates and CRLs
  // use the object, keys use the encoded bytes and perhaps an object, and secret or other bags
  // carry nothing but their kind.
  struct Bag {
    int kind = PKCS12_OTHER_BAG;
    std::unique_ptr<CertcCertObject> object;
    guard::crypto::SecureBuffer privateKey;
    // Set by AddKey and cleared by PairKeys; what the caller later sees of the key is the encoded
    // form above.
    KeyPtr key;  // key bags, while their certificates are looked for
  };
  std::vector<Bag> bags;
};

namespace guard::certs {
namespace {

using Bag = CertcPkcs12Contents::Bag;

// Walks the safes and bags of a file whose MAC (when it has one) was
// checked with the password.
class BagReader {
 public:
  // The password and the vector are borrowed, not copied, so both must outlive the reader.
  BagReader(CERTC_CTX ctx, const char* password, int passwordLen, std::vector<Bag>& bags)
      : ctx_(ctx), password_(password), passwordLen_(passwordLen), bags_(bags) {}

  // Appends the bags of all safes in file order and stops at the first failure. Bags read up to
  // then stay in the vector, and the caller discards them with the contents.
  int ReadSafes(const PKCS12* p12) {
    SafesPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return Status(Fault::kPkcs12Encoding);
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* safe = sk_PKCS7_value(safes.get(), i);
      BagsPtr bags;
      if (int rc = Unpack(safe, bags); rc != 0) return rc;
      if (int rc = ReadBags(bags.get(), 0); rc != 0) return rc;
    }
    return 0;
  }

  // Gives each key the certificate whose public key is its own; that
  // certificate is no bag of its own then.
  void PairKeys() {
    // Runs after all safes are read, because a key and its certificate commonly sit in different
    // safes and in either order.
    for (Bag& bag : bags_) {
      if (bag.kind != PKCS12_KEY_BAG) continue;
      for (Bag& other : bags_) {
        // The object test skips certificates already given to an earlier key. A certificate
        // therefore goes to one key at most, and the first match in file order wins.
        if (other.kind == PKCS12_CERT_BAG && other.object &&
            X509_check_private_key(other.object->cert.get(), bag.key.get()) == 1) {
          bag.object = std::move(other.object);
          break;
        }
      }
      bag.key.reset();
    }
    // Only certificate bags emptied by the loop are removed, and the rest keep their order:
    // certificate A, key A, certificate B ends as key A holding A, then certificate B.
    std::erase_if(bags_, [](const Bag& bag) { return bag.kind == PKCS12_CERT_BAG && !bag.object; });
  }

 private:
  int Unpack(PKCS7* safe, BagsPtr& bags) {
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        return bags ? 0 : Status(Fault::kPkcs12Encoding);
      case NID_pkcs7_encrypted: {
        const PKCS7_ENC_CONTENT* content = safe->d.encrypted != nullptr ? safe->d.encrypted->enc_data : nullptr;
        // The derivation is checked before decryption, as the decrypting call is what runs it.
        if (content == nullptr || content->enc_data == nullptr || !AcceptableDerivation(content->algorithm))
          return Status(Fault::kPkcs12Encoding);
        // The 1 asks the library to wipe the decrypted bytes once they are parsed, as they may
        // hold keys. A wrong password shows up as bad padding or unparsable content, so failure
        // here is reported as a password failure.
        bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
            PKCS12_item_decrypt_d2i_ex(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password_, passwordLen_,
                                       content->enc_data, 1, crypto::LibContext(), nullptr)));
        return bags ? 0 : Status(Fault::kPkcs12Password);
      }
      default:
        // Public-key privacy (enveloped safes) is not read.
        return Status(Fault::kPkcs12Encoding);
    }
  }

  // Nested safe contents are flattened into the same list at the place where they occur. The top
  // level has depth 0 and a nested one is entered while the depth is below 8, so eight levels
  // under the top are read and a ninth is refused.
  int ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      int rc = 0;
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: rc = AddKey(PKCS12_SAFEBAG_get0_p8inf(bag)); break;
        case NID_pkcs8ShroudedKeyBag: rc = AddShroudedKey(bag); break;
        case NID_certBag: rc = AddCertificate(bag); break;
        case NID_crlBag: rc = AddCrl(bag); break;
        // Only the presence of a secret is recorded; its value is not read.
        case NID_secretBag: bags_.emplace_back().kind = PKCS12_SECRET_BAG; break;
        case NID_safeContentsBag:
          rc = depth < kMaxNesting ? ReadBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1)
                                   : Status(Fault::kPkcs12Encoding);
          break;
        default: rc = AddOther(); break;
      }
      if (rc != 0) return rc;
    }
    return 0;
  }

  // The key kept as PKCS #8 PrivateKeyInfo of its own making, so that no
  // attribute of the file travels with it.
  int AddKey(const PKCS8_PRIV_KEY_INFO* info) {
    if (info == nullptr) return Status(Fault::kPkcs12Encoding);
    KeyPtr key(EVP_PKCS82PKEY_ex(info, crypto::LibContext(), nullptr));
    Pkcs8Ptr own(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
    // The first encoding call, with no output, only measures. The second writes into a wiping
    // buffer of exactly that size.
    const int len = own ? i2d_PKCS8_PRIV_KEY_INFO(own.get(), nullptr) : 0;
    if (len <= 0) return Status(Fault::kPkcs12Encoding);
    Bag& bag = bags_.emplace_back();
    bag.kind = PKCS12_KEY_BAG;
    bag.privateKey = crypto::SecureBuffer(static_cast<size_t>(len));
    // The encoder advances the pointer it is given, so it gets a copy of the buffer's address.
    unsigned char* p = bag.privateKey.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(own.get(), &p) != len) return Status(Fault::kLibraryFailure);
    // The parsed key is kept beside its encoding so that PairKeys can compare it with certificates
    // without parsing again.
    bag.key = std::move(key);
    return 0;
  }

  // Each shrouded key names its own derivation, separate from that of the safe around it, so the
  // bound is checked again here. Once decrypted, the key takes the same path as a plain one.
  int AddShroudedKey(const PKCS12_SAFEBAG* bag) {
    const X509_ALGOR* algorithm = nullptr;
    const X509_SIG* sealed = PKCS12_SAFEBAG_get0_pkcs8(bag);
    if (sealed == nullptr) return Status(Fault::kPkcs12Encoding);
    X509_SIG_get0(sealed, &algorithm, nullptr);
    if (!AcceptableDerivation(algorithm)) return Status(Fault::kPkcs12Encoding);
    Pkcs8Ptr info(PKCS12_decrypt_skey_ex(bag, password_, passwordLen_, crypto::LibContext(), nullptr));
    return info ? AddKey(info.get()) : Status(Fault::kPkcs12Password);
  }

  int AddCertificate(const PKCS12_SAFEBAG* bag) {
    // A certificate bag may hold a type other than X.509. That is listed as an other bag and does
    // not fail the file; AddCrl treats foreign CRL types the same way.
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return AddOther();
    X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
    return cert ? AddObject(PKCS12_CERT_BAG, ObjectOf(ctx_, cert.get())) : Status(Fault::kPkcs12Encoding);
  }

  int AddCrl(const PKCS12_SAFEBAG* bag) {
    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Crl) return AddOther();
    CrlPtr crl(PKCS12_SAFEBAG_get1_crl(bag));
    return crl ? AddObject(PKCS12_CRL_BAG, ObjectOf(ctx_, crl.get())) : Status(Fault::kPkcs12Encoding);
  }

  int AddObject(int kind, std::unique_ptr<CertcCertObject> object) {
    // A certificate or CRL bag is never listed without its object, which lets PairKeys take an
    // empty certificate bag for one whose certificate was moved.
    if (!object) return Status(Fault::kPkcs12Encoding);
    Bag& bag = bags_.emplace_back();
    bag.kind = kind;
    bag.object = std::move(object);
    return 0;
  }

  int AddOther() {
    bags_.emplace_back().kind = PKCS12_OTHER_BAG;
    return 0;
  }

  CERTC_CTX ctx_;
  const char* password_;
  int passwordLen_;
  std::vector<Bag>& bags_;
};

// The file's MAC, when it has one, checked with the password; its
// iteration count within the bound.
int CheckMac(PKCS12* p12, const char* password, int passwordLen) {
  // A file without a MAC passes, so its password is then tested only by the parts that are
  // encrypted.
  if (!PKCS12_mac_present(p12)) return 0;
  const ASN1_INTEGER* iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
  // Verifying the MAC derives a key too, so its count has to be bounded first.
  if (!WithinBound(iterations)) return Status(Fault::kPkcs12Encoding);
  return PKCS12_verify_mac(p12, password, passwordLen) == 1 ? 0 : Status(Fault::kPkcs12Password);
}

int Read(CERTC_CTX ctx, Bytes der, const ITEM& password, CertcPkcs12Contents& contents) {
  crypto::ErrorQueueMark mark;
  crypto::SecureBuffer text;
  int textLen = 0;
  // The password is converted before the file is looked at, so a malformed password is reported
  // even when the file is bad as well.
  if (!TextForBmp(BytesOf(password), text, textLen)) return guard::kInvalidParameters;
  const char* pass = reinterpret_cast<const char*>(text.data());
  // Made in the process's library context before it is parsed into, so that
  // everything derived from the file is fetched there too.
  Pkcs12Ptr p12(PKCS12_init_ex(NID_pkcs7_data, crypto::LibContext(), nullptr));
  if (!p12) return Status(Fault::kNoMemory);
  PKCS12* into = p12.get();
  const unsigned char* p = der.data();
  if (der.empty()) return Status(Fault::kPkcs12Encoding);
  if (d2i_PKCS12(&into, &p, static_cast<long>(der.size())) == nullptr) {
    p12.release();  // freed by the failed parse
    return Status(Fault::kPkcs12Encoding);
  }
  // The parser stops at the end of the outer structure, so bytes left over after it would
  // otherwise go unnoticed.
  if (p != der.data() + der.size()) return Status(Fault::kPkcs12Encoding);
  if (int rc = CheckMac(p12.get(), pass, textLen); rc != 0) return rc;
  // The converted password lives in this function's buffer, which lasts until the reader is done.
  BagReader reader(ctx, pass, textLen, contents.bags);
  if (int rc = reader.ReadSafes(p12.get()); rc != 0) return rc;
  reader.PairKeys();
  return 0;
}

int Export(const ITEM& privateKey, const CertcCertObject& cert, const ITEM& password, unsigned char** der,
           unsigned int* len) {
  crypto::ErrorQueueMark mark;
  crypto::PKey key(nullptr, EVP_PKEY_free);
  crypto::SecureBuffer text;
  int textLen = 0;
  // The order matters: the certificate must exist and the key must have parsed before the two are
  // compared. All four failures give the same status.
  if (!cert.cert || crypto::ParsePrivateKey(BytesOf(privateKey), key) != 0 ||
      X509_check_private_key(cert.cert.get(), key.get()) != 1 || !TextForBmp(BytesOf(password), text, textLen))
    return guard::kInvalidParameters;
  const char* pass = reinterpret_cast<const char*>(text.data());
  constexpr int kTripleDes = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  // The -1 tells the library to leave out the MAC, which is added by the next call so that its
  // digest can be named as SHA-1 and the password length passed explicitly. Key and certificate
  // are encrypted with the same algorithm and 2048 iterations.
  Pkcs12Ptr p12(PKCS12_create_ex(pass, nullptr, key.get(), cert.cert.get(), nullptr, kTripleDes, kTripleDes,
                                 kExportIterations, -1, 0, crypto::LibContext(), nullptr));
  if (!p12 || PKCS12_set_mac(p12.get(), pass, textLen, nullptr, 0, kExportIterations,
                             crypto::FetchedDigest(crypto::EvpDigest::kSha1)) != 1)
    return Status(Fault::kLibraryFailure);
  return EncodeForCaller(p12.get(), i2d_PKCS12, der, len);
}

}  // namespace
}  // namespace guard::certs

extern "C" int C_ReadFromPKCS12(CERTC_CTX ctx, const unsigned char* der, unsigned int len, const ITEM* password,
                                PKCS12_CONTENTS* contents) {
  if (ctx == nullptr || (der == nullptr && len != 0) || password == nullptr || contents == nullptr)
    return guard::kInvalidParameters;
  try {
    auto read = std::make_unique<CertcPkcs12Contents>();
    // A null pointer with length 0 becomes an empty range, which Read refuses as not being a PKCS
    // #12 file.
    const int rc = Read(ctx, guard::Bytes(der, der != nullptr ? len : 0u), *password, *read);
    // The handle is written only on success. After a failure the partly filled contents are freed
    // here and the caller's variable is untouched.
    if (rc == 0) *contents = read.release();
    return rc;
  } catch (const std::bad_alloc&) {
    return StatusOf(Fault::kNoMemory);
  }
}

extern "C" void C_DestroyPKCS12Contents(PKCS12_CONTENTS* contents) {
  if (contents == nullptr) return;
  // Object and key pointers handed out by C_GetPKCS12Bag end with this.
  delete *contents;
  *contents = nullptr;
}

extern "C" int C_GetPKCS12BagCount(PKCS12_CONTENTS contents, unsigned int* count) {
  if (contents == nullptr || count == nullptr) return guard::kInvalidParameters;
  *count = static_cast<unsigned int>(contents->bags.size());
  return 0;
}

extern "C" int C_GetPKCS12Bag(PKCS12_CONTENTS contents, unsigned int index, PKCS12_BAG* bag) {
  if (contents == nullptr || bag == nullptr || index >= contents->bags.size()) return guard::kInvalidParameters;
  Bag& held = contents->bags[index];
  bag->kind = held.kind;
  // Lends pointers into the contents without copying, so the caller must not free them. For bags
  // other than keys the key item has length 0.
  bag->object = held.object.get();
  bag->privateKey = ITEM{held.privateKey.data(), static_cast<unsigned int>(held.privateKey.size())};
  return 0;
}

extern "C" int C_ExportPKCS12(CERTC_CTX ctx, const ITEM* privateKey, CERT_OBJ cert, const ITEM* password,
                              unsigned char** der, unsigned int* len) {
  if (ctx == nullptr || privateKey == nullptr || cert == nullptr || password == nullptr || der == nullptr ||
      len == nullptr)
    return guard::kInvalidParameters;
  try {
    return Export(*privateKey, *cert, *password, der, len);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes a status here, since an exception must not leave a function
    // called from C.
    return StatusOf(Fault::kNoMemory);
  }
}
