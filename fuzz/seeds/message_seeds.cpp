// Seeds of the message targets, made by the protection calls for the fixed
// users of fuzz/analyze_msg_keys.h: protected messages of every trailer and
// cipher type, keys and ciphertext for the decoders, export strings, and the
// export messages that carry them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "area/data_area.h"
#include "core/codepage.h"
#include "core/status.h"
#include "fuzz/analyze_msg_keys.h"
#include "fuzz/seeds/seed_files.h"
#include "keystore/export_string.h"
#include "platform/crypto/rsa.h"
#include "protect/certembed.h"
#include "protect/envelope.h"
#include "protect/range_crypt.h"
#include "protect/recordcipher.h"
#include "protect/sign.h"
#include "protect/symcipher.h"
#include "protect/trailer_build.h"
#include "tests/protect/cipher_settings.h"
#include "tests/support/child_process.h"

namespace guard::seeds {
namespace {

constexpr size_t kRoom = 8192;
// The encodings of application text and of export payloads.
constexpr unsigned char kTextEncoding = 4;
constexpr unsigned char kExportEncoding = 16;

Seed Text() { return Seed(fuzzing::kSeedText, fuzzing::kSeedText + std::strlen(fuzzing::kSeedText)); }

Seed Envelope(int32_t appID, const char* to) {
  const Seed text = Text();
  return Made(kRoom, [&](unsigned char* out, long* len) {
    return EnvelopeMsg(appID, to, text.data(), static_cast<long>(text.size()), out, len, kTextEncoding, nullptr,
                       nullptr);
  });
}

Seed Signed(int32_t appID, const char* signer, unsigned char algorithm, const Seed& payload, unsigned char encoding) {
  return Made(payload.size() + kRoom, [&](unsigned char* out, long* len) {
    return SignMessage(appID, signer, fuzzing::kPassword, payload.data(), static_cast<long>(payload.size()), out, len,
                       encoding, nullptr, nullptr, algorithm);
  });
}

Seed SignedText(int32_t appID, const char* signer, unsigned char algorithm) {
  return Signed(appID, signer, algorithm, Text(), kTextEncoding);
}

Seed Unsigned(int32_t appID, const char* id, const Seed& payload, unsigned char encoding) {
  return Made(payload.size() + kRoom, [&](unsigned char* out, long* len) {
    return NoSignature(appID, id, payload.data(), static_cast<long>(payload.size()), out, len, encoding);
  });
}

Seed Ranged(const char* to) {
  const Seed text = Text();
  return Made(kRoom, [&](unsigned char* out, long* len) {
    const RANGE ranges[] = {{4, 8, 0}, {21, 8, 0}};
    return EncryptWithRanges(kAnchorAppl, to, text.data(), static_cast<long>(text.size()), out, len, 2, ranges,
                             nullptr, kTextEncoding);
  });
}

// One certificate-table entry and a few bytes standing for a certificate.
class OneCertificate final : public CertificateEmbedding {
 public:
  int EmbedCerts(CERTC_CTX, const CERT_OPTIONS*, const char*, unsigned char* buffer, long* bufLen,
                 long* tableLen) override {
    const unsigned char area[16 + 8] = {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 6, 1, 2, 3, 4, 5, 6};
    std::memcpy(buffer, area, sizeof area);
    *bufLen = sizeof area;
    *tableLen = 16;
    return kOk;
  }
  int VerifySignatureUsingEmbeddedCerts(CERTC_CTX, const char*, Bytes, Bytes, int, int, int, Bytes, size_t,
                                        Bytes) override {
    return kEmbeddedCertsUnverified;
  }
};

// The same message with its trailer in the 192-byte form of version 3.
Seed AsVersion3(Seed msg) {
  const size_t trailer = msg.size() - kTrailerSize;
  msg.erase(msg.begin() + static_cast<ptrdiff_t>(trailer), msg.begin() + static_cast<ptrdiff_t>(trailer) + 16);
  const size_t tail = msg.size() - kTrailerTailSize;
  StoreBe32(msg.data() + tail, 192);
  StoreBe32(msg.data() + tail + 8, 3);
  return msg;
}

// The choice of cipher is kept once made, so each type gets a process; the
// analysis seeds made without a choice carry the default type.
void WriteCipherSeeds(const std::string& t) {
  for (const auto& cipher : testing::kCipherSettings) {
    const std::string suffix = "-cipher" + std::to_string(cipher.type);
    const testing::ChildResult child = testing::RunInChild([&] {
      setenv("PELORINE_SYM_ENCRYPT", cipher.setting, 1);
      Save(t, "APPL.FUZZ1024.envelope" + suffix, Envelope(kAnchorAppl, "FUZZ1024"));
      Save(t, "APPL.FUZZ1024.ranges" + suffix, Ranged("FUZZ1024"));
      return 0;
    });
    if (child.exit_code != 0) {
      std::fprintf(stderr, "%s", child.output.c_str());
      std::exit(1);
    }
  }
}

Seed ExportStringOf(const UREC& user) {
  Seed out(1024);
  size_t length = 0;
  if (ConvUrecToStr(user, out, length) != kOk) std::abort();
  out.resize(length);
  return out;
}

UREC ExportedUser(std::string_view id, Bytes publicKey, int bits, uint8_t charSet) {
  UREC user{};
  std::memcpy(user.user_id, id.data(), id.size());
  user.publ_klen = static_cast<int16_t>(publicKey.size());
  std::memcpy(user.publ_key, publicKey.data(), publicKey.size());
  user.chrSetID = charSet;
  user.createDate = 20260101;
  user.expireDate = 20280101;
  user.rsaModulusSize = static_cast<int16_t>(bits);
  return user;
}

// The export string of a user with the public key of a fixed user.
Seed ExportString(std::string_view id, const fuzzing::FixedUser& keys, uint8_t charSet) {
  return ExportStringOf(ExportedUser(id, Bytes(keys.public_key, keys.public_len), keys.bits, charSet));
}

uint8_t LocalCharSet() {
  uint8_t id = 0;
  if (SetLocalCharSetID(&id) != kOk) std::abort();
  return id;
}

constexpr uint8_t kEbcdic = 8;

// The export string of the user "AB" as a system of the given character set
// writes it.
Seed ExportStringAB(uint8_t charSet) {
  Seed key(140);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return ExportStringOf(ExportedUser(charSet == kEbcdic ? "\xC1\xC2" : "AB", key, 800, charSet));
}

// The calling thread's data area, and the fixed users as the key source,
// for the life of the object.
class FixedUsersInUse {
 public:
  FixedUsersInUse() {
    PPLRDAT area = nullptr;
    if (SetStaticArea(&area, 0) != kOk) std::abort();
    SetKeySource(&keys_);
  }
  ~FixedUsersInUse() {
    SetKeySource(nullptr);
    DeleteThreadStorage();
  }
  FixedUsersInUse(const FixedUsersInUse&) = delete;
  FixedUsersInUse& operator=(const FixedUsersInUse&) = delete;

 private:
  fuzzing::FixedKeys keys_;
};

// One item and a string of items, as another system may write them.
Seed Item(uint8_t tag, const Seed& value) {
  return Seed{tag, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())} + value;
}

Seed StringOf(const Seed& items) {
  const size_t total = kItemHeaderSize + items.size();
  return Seed{kItemHeader, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)} + items;
}

}  // namespace

// The protected messages of every trailer type go to the analysis and to
// the decomposition, which takes them apart without their keys.
void WriteAnalysisSeeds() {
  const std::string t = "analyze_msg";
  const FixedUsersInUse users;
  const auto message = [&t](const std::string& name, const Seed& bytes) {
    Save(t, name, bytes);
    Save("decompose_message", name, bytes);
  };

  message("APPL.FUZZ1024.envelope", Envelope(kAnchorAppl, "FUZZ1024"));
  message("NODE.FUZZ800.envelope-inline-key", Envelope(kAnchorNode, "FUZZ800"));
  message("NODE.FUZZ800.version3", AsVersion3(Envelope(kAnchorNode, "FUZZ800")));
  message("APPL.FUZZ1024.group", Envelope(kAnchorAppl, "FUZZ*"));
  message("APPL.FUZZ1024.signed-md5-by768", SignedText(kAnchorAppl, "FUZZ768", kSignRsaMd5));
  message("APPL.FUZZ1024.signed-sha1-by1024", SignedText(kAnchorAppl, "FUZZ1024", kSignRsaSha1));
  message("NODE.FUZZ800.signed-inline", SignedText(kAnchorNode, "FUZZ800", kSignRsaSha1));
  message("APPL.FUZZ1024.hmac", SignedText(kAnchorAppl, "FUZZ1024", kSignHmacSha1));
  message("APPL.FUZZ1024.ranges", Ranged("FUZZ1024"));
  message("APPL.FUZZ1024.group-ranges", Ranged("FUZZ*"));
  message("APPL.FUZZ1024.noaction", Unsigned(kAnchorAppl, "FUZZ768", Text(), kTextEncoding));
  WriteCipherSeeds(t);

  OneCertificate certs;
  SetCertificateEmbedding(&certs);
  Seed stranger = SignedText(kAnchorAppl, "FUZZ768", kSignRsaMd5);
  SetCertificateEmbedding(nullptr);
  std::memcpy(stranger.data() + stranger.size() - kTrailerSize + 20, "STRANGER", 9);
  message("APPL.FUZZ1024.unknown-signer-with-certificates-1143", stranger);
}

void WriteCryptoSeeds() {
  const std::string t = "crypto_decode";
  crypto::KeyPairDer pair;
  if (crypto::GenerateKeyPair(1024, 2, {}, pair) != 0) std::abort();
  Save(t, "public_key", Tagged(0, Seed(pair.public_der.data(), pair.public_der.data() + pair.public_der.size())));
  Save(t, "private_key", Tagged(1, Seed(pair.private_der.data(), pair.private_der.data() + pair.private_der.size())));
  const Seed plain(100, 'm');
  unsigned char material[48];
  for (size_t i = 0; i < sizeof material; ++i) material[i] = static_cast<unsigned char>(i * 7 + 1);
  constexpr int kCipherTypes = 16;
  for (int type = 0; type < kCipherTypes; ++type) {
    const Seed cipherText = Made(plain.size() + 64, [&](unsigned char* out, long* len) {
      return EncryptWithDESKey(plain.data(), static_cast<long>(plain.size()), material, out, len,
                               static_cast<char>(type));
    });
    // Capacity choice 8: exactly the ciphertext's length.
    Save(t, "message_type_" + std::to_string(type),
         Tagged(2, Seed{static_cast<uint8_t>(type), 8} + Seed(material, material + 48) + cipherText));
  }
  const Seed record = Made(plain.size() + 8, [&](unsigned char* out, long* len) {
    return Encrypt(plain.data(), static_cast<long>(plain.size()), material, out, len, 128);
  });
  Save(t, "record", Tagged(3, Seed{8} + Seed(material, material + 16) + record));
}

void WriteExportStringSeeds() {
  const std::string t = "export_string";
  const Seed ab = ExportStringAB(LocalCharSet());
  Save(t, "user_ab", ab);
  Save(t, "two_users", ab + ExportString("FUZZ768", fuzzing::kUsers[0], LocalCharSet()));
  Save(t, "truncated", Seed(ab.begin(), ab.end() - 20));
  Save(t, "ebcdic_user", ExportStringAB(kEbcdic));
  Save(t, "empty_id", ExportString("", fuzzing::kUsers[0], LocalCharSet()));
  // Items the writer never writes: a password, a private key, a tag of no
  // meaning; and a header whose length ends inside an item.
  Save(t, "secret_items", StringOf(Item(kItemUserID, {'Z', 'Z'}) + Item(kItemPassword, {'p', 'w'}) +
                                   Item(kItemPrivateKey, Seed(64, 'Z')) + Item(0x7f, {1, 2, 3})));
  Seed shortHeader = StringOf(Item(kItemUserID, {'A', 'B', 'C'}));
  shortHeader[2] = 7;
  Save(t, "bad_length", shortHeader);
}

// The first byte picks the path: 0 the command-queue reader, 1 the import.
void WriteExportMessageSeeds() {
  const std::string t = "export_message";
  const FixedUsersInUse fixedUsers;
  const uint8_t local = LocalCharSet();
  const fuzzing::FixedUser& key768 = fuzzing::kUsers[0];
  const fuzzing::FixedUser& key800 = fuzzing::kUsers[1];
  // New users, an update of a known foreign user, and one from a system of
  // another character set.
  const Seed users = ExportString("ALICE", key768, local) + ExportString("FUZZ768", key800, local) +
                     ExportStringAB(kEbcdic);
  const Seed localUser = ExportString("FUZZ800", key768, local);
  const Seed administrator = ExportString("FUZZ1024", key768, local);
  constexpr uint8_t kReader = 0;
  constexpr uint8_t kImport = 1;

  Save(t, "reader.signed-md5", Tagged(kReader, Signed(kAnchorNode, "FUZZ1024", kSignRsaMd5, users, kExportEncoding)));
  Save(t, "reader.signed-sha1",
       Tagged(kReader, Signed(kAnchorNode, "FUZZ1024", kSignRsaSha1, users, kExportEncoding)));
  Save(t, "reader.by-foreign-user",
       Tagged(kReader, Signed(kAnchorNode, "FUZZ768", kSignRsaSha1, users, kExportEncoding)));
  Save(t, "reader.by-local-user",
       Tagged(kReader, Signed(kAnchorNode, "FUZZ800", kSignRsaSha1, users, kExportEncoding)));
  Save(t, "reader.over-local-user",
       Tagged(kReader, Signed(kAnchorNode, "FUZZ1024", kSignRsaSha1, users + localUser, kExportEncoding)));
  Save(t, "reader.over-administrator",
       Tagged(kReader, Signed(kAnchorNode, "FUZZ1024", kSignRsaSha1, administrator + users, kExportEncoding)));
  Save(t, "reader.unsigned", Tagged(kReader, Unsigned(kAnchorAppl, "FUZZ1024", administrator, kExportEncoding)));
  Save(t, "import.signed", Tagged(kImport, Signed(kAnchorAppl, "FUZZ1024", kSignRsaSha1, users, kExportEncoding)));
  Save(t, "import.administrator-key",
       Tagged(kImport, Unsigned(kAnchorAppl, "FUZZ1024", administrator, kExportEncoding)));
  Save(t, "import.new-administrator",
       Tagged(kImport, Unsigned(kAnchorAppl, "ALICE", ExportString("ALICE", key800, local), kExportEncoding)));
  Save(t, "import.two-keys", Tagged(kImport, Unsigned(kAnchorAppl, "FUZZ1024", administrator + users, kExportEncoding)));
}

}  // namespace guard::seeds
