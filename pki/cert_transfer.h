// The certificate transfer block of a signed PKCS #7 certificate file: the
// magic "pelorine", a table of 16-byte entries (one slot per user asked
// for), then the DER certificates back to back. Numbers are 32-bit
// big-endian; an entry's offset counts from the start of the block. Slots of
// users left out stay zero at the end of the table, and a reader stops at
// the first zero entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"

extern "C" {

typedef struct {
  uint32_t certDEROffset;  // from the start of the block; 0 ends the table
  uint32_t certDERLength;
  uint32_t trustFlag;      // 1: to be trusted; exports write 0
  uint32_t AVAFlag;        // the user's name attribute; 0: no user's
} CERT_TABLE_DER;

}  // extern "C"

namespace guard {

inline constexpr size_t kTransferMagicSize = 8;
inline constexpr size_t kTransferEntrySize = 16;
static_assert(sizeof(CERT_TABLE_DER) == kTransferEntrySize);

// One certificate of a block with the flags of its entry.
struct TransferCertificate {
  Bytes der;
  uint32_t trustFlag = 0;
  uint32_t AVAFlag = 0;
};

// The block for `slots` table slots (at least as many as certificates),
// the certificates entered from the front in order.
std::vector<uint8_t> WriteTransferBlock(size_t slots, const std::vector<TransferCertificate>& certificates);

enum class TransferBlock {
  kEmpty,           // no content at all
  kForeign,         // shorter than the magic, or another magic
  kNoCertificates,  // the first entry is zero
  kCertificates,    // the entries read (possibly none, see below)
};

// Reads a block: the table's size comes from the first entry's offset, and
// the entries up to the first zero one are read in order. An entry, or a
// certificate, that would reach past the end of `content` ends the reading
// there; what was read before it is kept. The certificates point into
// `content`.
TransferBlock ReadTransferBlock(Bytes content, std::vector<TransferCertificate>& certificates);

}  // namespace guard
