/*
 * Writes and reads the transfer block that carries certificates with their trust and attribute
 * flags. The writer lays out magic, table and certificates in one buffer, and the reader works out
 * the table's size from where the first certificate begins. What the reader returns are views into
 * its input, so that buffer must outlive them.
 */
#include "pki/cert_transfer.h"

#include <algorithm>
#include <cstring>

namespace guard {
namespace {

constexpr char kMagic[kTransferMagicSize] = {'p', 'e', 'l', 'o', 'r', 'i', 'n', 'e'};

bool ReadEntry(ByteReader& table, CERT_TABLE_DER& entry) {
  return table.ReadU32(entry.certDEROffset) && table.ReadU32(entry.certDERLength) &&
         table.ReadU32(entry.trustFlag) && table.ReadU32(entry.AVAFlag);
}

}  // namespace

std::vector<uint8_t> WriteTransferBlock(size_t slots, const std::vector<TransferCertificate>& certificates) {
  // A slot count that is too small is raised, so the table always has room for each certificate.
  slots = std::max(slots, certificates.size());
  size_t size = kTransferMagicSize + slots * kTransferEntrySize;
  for (const TransferCertificate& cert : certificates) size += cert.der.size();
  // The zero fill is what marks unused slots, as only slots with a certificate are written below.
  std::vector<uint8_t> block(size, 0);
  ByteWriter table(block);
  table.WriteBytes(kMagic, sizeof kMagic);
  // With 3 slots and certificates of 500 and 600 bytes, the first offset is 8 + 48 = 56, the
  // second 556, and the block has 1156 bytes.
  size_t at = kTransferMagicSize + slots * kTransferEntrySize;
  for (const TransferCertificate& cert : certificates) {
    table.WriteU32(static_cast<uint32_t>(at));
    table.WriteU32(static_cast<uint32_t>(cert.der.size()));
    table.WriteU32(cert.trustFlag);
    table.WriteU32(cert.AVAFlag);
    std::copy(cert.der.begin(), cert.der.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
    at += cert.der.size();
  }
  return block;
}

TransferBlock ReadTransferBlock(Bytes content, std::vector<TransferCertificate>& certificates) {
  certificates.clear();
  if (content.empty()) return TransferBlock::kEmpty;
  ByteReader in(content);
  Bytes magic;
  if (!in.ReadView(kTransferMagicSize, magic) || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0)
    return TransferBlock::kForeign;
  CERT_TABLE_DER entry{};
  // A block that ends inside its first entry counts as kCertificates with an empty list.
  if (!ReadEntry(in, entry)) return TransferBlock::kCertificates;
  if (entry.certDEROffset == 0) return TransferBlock::kNoCertificates;
  // A first offset of 56 gives (56 - 8) / 16 = 3 slots. An offset of 8 or less leaves no room for
  // a table and gives none.
  const uint64_t slots =
      entry.certDEROffset > kTransferMagicSize ? (entry.certDEROffset - kTransferMagicSize) / kTransferEntrySize : 0;
  for (uint64_t i = 0; i < slots; ++i) {
    // Entry 0 was already read above to size the table, so reading resumes with entry 1.
    if (i > 0 && !ReadEntry(in, entry)) break;
    if (entry.certDEROffset == 0 || entry.certDERLength == 0 ||
        uint64_t{entry.certDEROffset} + entry.certDERLength > content.size())
      break;
    certificates.push_back(
        {content.subspan(entry.certDEROffset, entry.certDERLength), entry.trustFlag, entry.AVAFlag});
  }
  return TransferBlock::kCertificates;
}

}  // namespace guard
