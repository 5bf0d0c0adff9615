// Seeds of the certificate targets: certificate areas as a signed message
// embeds them, and certificates and CRLs of a minted chain.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seeds/seed_files.h"
#include "pki/cert_table.h"
#include "tests/pki/minted_pki.h"
#include "tests/protect/memory_keys.h"

namespace guard::seeds {
namespace {

// A certificate area as the fuzz input carries it: the table's length, the
// big-endian table, the certificates.
Seed CertificateArea(const std::vector<Seed>& chain, uint32_t ava) {
  Seed ders;
  Seed table = Written(chain.size() * guard::kCertTableEntrySize, [&](ByteWriter& w) {
    for (size_t i = 0; i < chain.size(); ++i) {
      if (!w.WriteU32(static_cast<uint32_t>(ders.size())) || !w.WriteU32(static_cast<uint32_t>(chain[i].size())) ||
          !w.WriteU32(0) || !w.WriteU32(i == 0 ? ava : 0))
        return false;
      ders = ders + chain[i];
    }
    return true;
  });
  return Written(2, [&](ByteWriter& w) { return w.WriteU16(static_cast<uint16_t>(table.size())); }) + table + ders;
}

}  // namespace

void WriteCertificateSeeds() {
  using guard::testing::Authority;
  const int64_t now = guard::testing::Now();
  const Authority root = Authority::Root({{{"C", "US"}, {"O", "Seeds"}, {"CN", "Seed Root"}}, 1}, 130);
  const Authority inter = root.Subordinate({{{"C", "US"}, {"O", "Seeds"}, {"CN", "Seed Intermediate"}}, 2}, 131);
  const Seed leaf =
      inter.Issue({{{"O", "Seeds"}, {"OU", "Unit, One"}, {"CN", "SEEDER"}, {"emailAddress", "s@x.example"}}, 3, now,
                   guard::testing::kEndOfTime},
                  guard::testing::KeyPairFor(1024, 0).public_key);
  const std::string t = "cert_table";
  Save(t, "chain_of_three", CertificateArea({leaf, inter.der(), root.der()}, 1));
  Save(t, "one_by_email", CertificateArea({leaf}, 12));
  Save(t, "not_a_certificate", CertificateArea({Seed{0x30, 0x03, 0x02, 0x01, 0x05}}, 0));
  Seed outside = CertificateArea({leaf}, 1);
  outside[5] = 0x7f;  // the offset now lies beyond the area
  Save(t, "offset_outside", outside);

  const std::string r = "cert_registration";
  Save(r, "root_trusted", Tagged(1, root.der()));
  Save(r, "intermediate", Tagged(0, inter.der()));
  Save(r, "leaf", Tagged(0, leaf));
  Save(r, "crl", Tagged(0, inter.Crl({3, 4}, now, now + 30 * guard::testing::kDay)));
}

}  // namespace guard::seeds
