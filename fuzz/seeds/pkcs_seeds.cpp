// Seeds of the PKCS #12 and signed certificate file readers: files as the
// export writes them and as other tools make them.
#include <cstdlib>
#include <string>

#include "fuzz/seeds/seed_files.h"
#include "pki/cert_transfer.h"
#include "pki/pkcs12_password.h"
#include "pki/toolkit.h"
#include "platform/certs/pkcs12.h"
#include "platform/certs/pkcs7.h"
#include "tests/admin/pkcs12_files.h"
#include "tests/pki/minted_pki.h"

namespace guard::seeds {
namespace {

Seed Prefixed(const std::string& password, const Seed& file) {
  Seed seed{static_cast<uint8_t>(password.size())};
  seed.insert(seed.end(), password.begin(), password.end());
  return seed + file;
}

}  // namespace

void WritePkcsSeeds() {
  using guard::testing::Authority;
  CERTC_CTX ctx = nullptr;
  if (C_InitializeCertC(nullptr, nullptr, 0, &ctx) != 0) std::abort();
  const Authority root = Authority::Root({{{"O", "Seeds"}, {"CN", "Seed Root"}}, 1}, 130);
  const guard::testing::KeyPair& pair = guard::testing::KeyPairFor(1024, 0);
  const Seed leaf = root.Issue({{{"O", "Seeds"}, {"CN", "SEEDER"}}, 3}, pair.public_key);
  guard::pki::CertObject cert;
  if (guard::pki::LoadCertificate(ctx, leaf, cert) != 0) std::abort();

  const std::string p12 = "pkcs12_file";
  const std::string password = "seed-pw";
  guard::Pkcs12Password form(password.c_str());
  const ITEM key{const_cast<uint8_t*>(pair.private_key.data()), static_cast<unsigned int>(pair.private_key.size())};
  unsigned char* der = nullptr;
  unsigned int len = 0;
  if (C_ExportPKCS12(ctx, &key, cert.get(), form.item(), &der, &len) != 0) std::abort();
  Save(p12, "exported", Prefixed(password, Seed(der, der + len)));
  std::free(der);
  guard::testing::Pkcs12Content rc2{pair.private_key, leaf, {root.der()}, {root.Crl({4}, 0, guard::testing::kDay)},
                                    guard::testing::BytewisePassword("p\xe4ss")};
  rc2.certificateEncryption = NID_pbe_WithSHA1And40BitRC2_CBC;
  Save(p12, "rc2_with_crl", Prefixed("p\xe4ss", guard::testing::Pkcs12File(rc2)));

  const std::string p7 = "pkcs7_file";
  const Seed block = guard::WriteTransferBlock(3, {{leaf, 0, 1}, {root.der(), 0, 0}});
  const ITEM content{const_cast<uint8_t*>(block.data()), static_cast<unsigned int>(block.size())};
  if (C_WriteSignedDataMsg(ctx, &content, &key, cert.get(), nullptr, nullptr, &der, &len) != 0) std::abort();
  Save(p7, "signed_block", Seed(der, der + len));
  std::free(der);
  Save(p7, "block_only", block);
  C_FinalizeCertC(&ctx);
}

}  // namespace guard::seeds
