// The certificate table of a chain block and of a signed message's
// certificate area: one 16-byte entry per certificate (signer first), then
// the DER certificates back to back. An entry's offset counts from the end
// of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"

extern "C" {

typedef struct plr_certificate_table {
  int32_t offset;     // where the certificate begins, after the table
  int32_t length;     // its DER length
  int32_t trustFlag;  // entry 0: the signer's mapping trust flag; else 0
  int32_t AVAFlag;    // entry 0: the signer's name attribute number; else 0
} CERT_TABLE, *PCERT_TABLE;

// Converts a table in host order (as a chain block holds it) to the wire
// order of a message in place: every field big-endian. 1142 when the length
// is not a multiple of 16.
int CertTblToStrings(unsigned char* table, long tableLen);

}  // extern "C"

namespace guard {

inline constexpr size_t kCertTableEntrySize = 16;
static_assert(sizeof(CERT_TABLE) == kCertTableEntrySize);
// More certificates than any path can hold, or a certificate larger than
// any real one, make a table invalid.
inline constexpr size_t kMaxEmbeddedCertificates = 16;
inline constexpr size_t kMaxEmbeddedCertificateSize = 16384;

// Host-order entries at a position that need not be aligned.
void PutTableEntry(uint8_t* at, const CERT_TABLE& entry);
CERT_TABLE GetTableEntry(const uint8_t* at);

// One certificate of a received table; the trust flag is not taken.
struct EmbeddedCertificate {
  Bytes der;
  int32_t AVAFlag = 0;
};

// Reads the wire-order table at the start of `area` (`tableLen` bytes,
// followed by the certificates up to the end of the area): 1142 unless the
// length is a positive multiple of 16 within the area, the count is at most
// kMaxEmbeddedCertificates and every certificate lies within the area and
// has at most kMaxEmbeddedCertificateSize bytes.
int ReadCertificateTable(Bytes area, size_t tableLen, std::vector<EmbeddedCertificate>& certificates);

}  // namespace guard
