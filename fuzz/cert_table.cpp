// The certificate area of a received signed message: a table whose length
// the trailer gives, then the certificates. Every table is read with its
// bounds checked, every certificate it points at is parsed, and the user name
// of each is derived as a receiver would.
//   input: 2 bytes of table length (big-endian), then the area
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/bytes.h"
#include "core/status.h"
#include "fuzz/cert_context.h"
#include "pki/cert_table.h"
#include "pki/mapping.h"
#include "pki/toolkit.h"

namespace {

CERTC_CTX Context() {
  static CERTC_CTX ctx = [] {
    // Attribute 0 takes the setting; set, it is read without a log line.
    setenv("PELORINE_ID_MAPPING_ATTRIBUTE", "COMMON_NAME", 0);
    CERTC_CTX made = nullptr;
    if (C_InitializeCertC(nullptr, nullptr, 0, &made) != 0) std::abort();
    return made;
  }();
  return ctx;
}

void ReadNames(guard::Bytes subject) {
  NAME_OBJ name = nullptr;
  if (C_CreateNameObject(&name) != 0) std::abort();
  unsigned int count = 0;
  if (C_SetNameBER(name, subject.data(), static_cast<unsigned int>(subject.size())) == 0 &&
      C_GetNameAVACount(name, &count) == 0) {
    for (unsigned int i = 0; i < count; ++i) {
      NAME_AVA ava{};
      if (C_GetNameAVA(name, i, &ava) != 0) std::abort();
    }
    char* text = nullptr;
    if (C_GetNameString(name, &text) != 0 || text == nullptr) std::abort();
  }
  C_DestroyNameObject(&name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guard::ByteReader in(data, size);
  uint16_t tableLen = 0;
  if (!in.ReadU16(tableLen)) return 0;
  // An exact copy, so that a read past the area is a read past the heap block.
  const std::vector<uint8_t> area(in.rest().begin(), in.rest().end());
  std::vector<guard::EmbeddedCertificate> certificates;
  if (guard::ReadCertificateTable(area, tableLen, certificates) != guard::kOk) return 0;
  if (certificates.empty() || certificates.size() > guard::kMaxEmbeddedCertificates) std::abort();
  for (const guard::EmbeddedCertificate& embedded : certificates) {
    if (!guard::fuzz::Within(embedded.der, area)) std::abort();
    guard::pki::CertObject cert;
    if (guard::pki::LoadCertificate(Context(), embedded.der, cert) != guard::kOk) continue;
    CERT_FIELDS fields{};
    if (C_GetCertFields(cert.get(), &fields) != 0 || !std::ranges::equal(guard::pki::DerOf(cert.get()), embedded.der))
      std::abort();
    ReadNames(guard::pki::BytesOf(fields.subjectName));
    guard::DerivedName derived;
    guard::DeriveUserName(Context(), embedded.der, embedded.AVAFlag, derived);
  }
  return 0;
}
