// A signed certificate file as the certificate import reads it: the message
// type, the signed data with every signature checked, what it carries, and
// the transfer block of its content. Mutated files seldom keep a valid
// signature, so the input is also read as a transfer block directly.
//   input: the file
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/cert_context.h"
#include "pki/cert_transfer.h"
#include "pki/toolkit.h"
#include "platform/certs/pkcs7.h"

namespace {

// Every certificate of a block lies inside it.
void ReadBlock(guard::Bytes content) {
  std::vector<guard::TransferCertificate> entries;
  const guard::TransferBlock kind = guard::ReadTransferBlock(content, entries);
  if (kind != guard::TransferBlock::kCertificates && !entries.empty()) std::abort();
  for (const guard::TransferCertificate& entry : entries) {
    if (entry.der.empty() || !guard::fuzz::Within(entry.der, content)) std::abort();
  }
}

void ReadSigned(guard::Bytes file) {
  SIGNED_DATA_OBJ msg = nullptr;
  if (C_ReadSignedDataMsg(guard::fuzz::CertContext(), file.data(), static_cast<unsigned int>(file.size()), &msg) != 0) {
    if (msg != nullptr) std::abort();
    return;
  }
  SIGNED_DATA_FIELDS fields{};
  if (C_GetSignedDataFields(msg, &fields) != 0 || guard::pki::CountOf(fields.signers) == 0) std::abort();
  for (LIST_OBJ list : {fields.signers, fields.certs}) {
    for (unsigned int i = 0; i < guard::pki::CountOf(list); ++i) {
      CERT_FIELDS cert{};
      if (C_GetCertFields(guard::pki::EntryOf(list, i), &cert) != 0) std::abort();
    }
  }
  for (unsigned int i = 0; i < guard::pki::CountOf(fields.crls); ++i) {
    CRL_FIELDS crl{};
    if (C_GetCRLFields(guard::pki::EntryOf(fields.crls, i), &crl) != 0) std::abort();
  }
  // An exact copy, so that a read past the content is a read past the heap block.
  const std::vector<uint8_t> content(fields.content.data, fields.content.data + fields.content.len);
  ReadBlock(content);
  C_DestroySignedDataObject(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const guard::Bytes file(data, size);
  int type = PKCS7_OTHER_TYPE;
  if (C_ReadMessageType(data, static_cast<unsigned int>(size), &type) == 0 && type == PKCS7_SIGNED_DATA)
    ReadSigned(file);
  ReadBlock(file);
  return 0;
}
