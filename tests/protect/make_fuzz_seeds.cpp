// Writes the seed corpus of the analysis fuzz target: valid messages of every
// type for the fixed users of fuzz/analyze_msg_keys.h. Each file is named
// <origin>.<receiver>.<what>; a name ending in -<status> expects that status.
// Usage: make_fuzz_seeds <directory>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/data_area.h"
#include "fuzz/analyze_msg_keys.h"
#include "protect/certembed.h"
#include "protect/envelope.h"
#include "protect/keyreuse_ops.h"
#include "protect/range_crypt.h"
#include "protect/sign.h"
#include "protect/trailer_build.h"

namespace {

using namespace guard;

// len goes in as the room in out and comes back as the message's length, to which the buffer is
// cut. A message that cannot be made ends the program with 1, so no empty seed is written in its
// place.
std::vector<unsigned char> Made(const std::function<int(unsigned char*, long*)>& make) {
  std::vector<unsigned char> out(4096);
  long len = static_cast<long>(out.size());
  const int rc = make(out.data(), &len);
  if (rc != kOk) {
    std::fprintf(stderr, "make_fuzz_seeds: a message failed with %d\n", rc);
    std::exit(1);
  }
  out.resize(static_cast<size_t>(len));
  return out;
}

// Must stay above kTextLen, whose initialiser reads its size: variables of one file are
// initialised in the order they stand.
const std::string kText = fuzzing::kSeedText;
const unsigned char* Text() { return reinterpret_cast<const unsigned char*>(kText.data()); }
const long kTextLen = static_cast<long>(kText.size());

std::vector<unsigned char> Envelope(int32_t appID, const char* to) {
  return Made([&](unsigned char* out, long* len) {
    return EnvelopeMsg(appID, to, Text(), kTextLen, out, len, 4, nullptr, nullptr);
  });
}

std::vector<unsigned char> Signed(int32_t appID, const char* signer, unsigned char algorithm) {
  return Made([&](unsigned char* out, long* len) {
    return SignMessage(appID, signer, fuzzing::kPassword, Text(), kTextLen, out, len, 4, nullptr, nullptr, algorithm);
  });
}

std::vector<unsigned char> Ranged(const char* to) {
  return Made([&](unsigned char* out, long* len) {
    const RANGE ranges[] = {{4, 8, 0}, {21, 8, 0}};
    return EncryptWithRanges(kAnchorAppl, to, Text(), kTextLen, out, len, 2, ranges, nullptr, 4);
  });
}

// One certificate-table entry and a few bytes standing for a certificate.
class OneCertificate final : public CertificateEmbedding {
 public:
  int EmbedCerts(CERTC_CTX, const CERT_OPTIONS*, const char*, unsigned char* buffer, long* bufLen,
                 long* tableLen) override {
    // Sixteen bytes of table and eight of certificate: bufLen reports the whole 24, tableLen the
    // 16 alone. The caller's buffer must have room for the 24.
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
std::vector<unsigned char> AsVersion3(std::vector<unsigned char> msg) {
  // Taking 16 bytes from the front of a 208-byte trailer leaves 192. The fields behind the cut
  // move up, so the tail's place is worked out again from the shortened message before the size
  // and version are written there.
  const size_t trailer = msg.size() - kTrailerSize;
  msg.erase(msg.begin() + static_cast<ptrdiff_t>(trailer), msg.begin() + static_cast<ptrdiff_t>(trailer) + 16);
  const size_t tail = msg.size() - kTrailerTailSize;
  StoreBe32(msg.data() + tail, 192);
  StoreBe32(msg.data() + tail + 8, 3);
  return msg;
}

// Binary mode keeps message bytes that look like line ends from being changed on platforms that
// translate them.
void Write(const std::string& dir, const std::string& name, const std::vector<unsigned char>& msg) {
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(msg.data()),
                                                          static_cast<std::streamsize>(msg.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  PPLRDAT area = nullptr;
  if (SetStaticArea(&area, 0) != kOk) return 1;
  // The thread's data area and the key source are put in place before the first message is made.
  // keys has to stay alive until SetKeySource(nullptr) below.
  fuzzing::FixedKeys keys;
  SetKeySource(&keys);

  Write(dir, "APPL.FUZZ1024.envelope", Envelope(kAnchorAppl, "FUZZ1024"));
  Write(dir, "NODE.FUZZ800.envelope-inline-key", Envelope(kAnchorNode, "FUZZ800"));
  Write(dir, "NODE.FUZZ800.version3", AsVersion3(Envelope(kAnchorNode, "FUZZ800")));
  // The trailing asterisk addresses users by prefix, so FUZZ1024 receives this one as a member of
  // a group.
  Write(dir, "APPL.FUZZ1024.group", Envelope(kAnchorAppl, "FUZZ*"));
  Write(dir, "APPL.FUZZ1024.signed-md5-by768", Signed(kAnchorAppl, "FUZZ768", kSignRsaMd5));
  Write(dir, "APPL.FUZZ1024.signed-sha1-by1024", Signed(kAnchorAppl, "FUZZ1024", kSignRsaSha1));
  Write(dir, "NODE.FUZZ800.signed-inline", Signed(kAnchorNode, "FUZZ800", kSignRsaSha1));
  Write(dir, "APPL.FUZZ1024.hmac", Signed(kAnchorAppl, "FUZZ1024", kSignHmacSha1));
  Write(dir, "APPL.FUZZ1024.ranges", Ranged("FUZZ1024"));
  Write(dir, "APPL.FUZZ1024.group-ranges", Ranged("FUZZ*"));
  Write(dir, "APPL.FUZZ1024.noaction", Made([](unsigned char* out, long* len) {
          return NoSignature(kAnchorAppl, "FUZZ768", Text(), kTextLen, out, len, 4);
        }));

  OneCertificate certs;
  // Installed for this one message and removed straight after, so the seeds above are made without
  // it.
  SetCertificateEmbedding(&certs);
  auto stranger = Signed(kAnchorAppl, "FUZZ768", kSignRsaMd5);
  SetCertificateEmbedding(nullptr);
  // The name is changed after signing: FUZZ768 signs because its private key is at hand, then the
  // trailer's user id at offset 20 becomes that of an unknown signer. Nine bytes are the eight
  // letters and the terminating zero.
  std::memcpy(stranger.data() + stranger.size() - kTrailerSize + 20, "STRANGER", 9);
  Write(dir, "APPL.FUZZ1024.unknown-signer-with-certificates-1143", stranger);

  // The source is withdrawn while keys still exists, so no pointer to it is left when main
  // returns.
  SetKeySource(nullptr);
  DeleteThreadStorage();
  return 0;
}
