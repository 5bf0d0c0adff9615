/*
 * Moves certificate tables between host order and the big-endian wire order, and splits a received
 * area into views of its certificates. The sender converts a finished table in place with
 * CertTblToStrings, and the receiver checks and reads it with ReadCertificateTable. The views it
 * returns point into the caller's area, which must outlive them.
 */
#include "pki/cert_table.h"

#include <cstring>

#include "core/status.h"

namespace guard {

void PutTableEntry(uint8_t* at, const CERT_TABLE& entry) { std::memcpy(at, &entry, sizeof entry); }

CERT_TABLE GetTableEntry(const uint8_t* at) {
  CERT_TABLE entry;
  std::memcpy(&entry, at, sizeof entry);
  return entry;
}

int ReadCertificateTable(Bytes area, size_t tableLen, std::vector<EmbeddedCertificate>& certificates) {
  certificates.clear();
  // A length of 32 passes as two entries, while 40 fails because it is no multiple of 16.
  if (tableLen == 0 || tableLen % kCertTableEntrySize != 0 || tableLen > area.size() ||
      tableLen / kCertTableEntrySize > kMaxEmbeddedCertificates)
    return kInvalidCertTable;
  ByteReader table(area.first(tableLen));
  const Bytes ders = area.subspan(tableLen);
  while (!table.empty()) {
    int32_t offset = 0, length = 0, trustFlag = 0, ava = 0;
    if (!table.ReadI32(offset) || !table.ReadI32(length) || !table.ReadI32(trustFlag) || !table.ReadI32(ava))
      return kInvalidCertTable;
    // The signs are tested before the casts, since a negative value would turn into a huge
    // unsigned one. The 64-bit sum cannot wrap.
    if (offset < 0 || length <= 0 || static_cast<size_t>(length) > kMaxEmbeddedCertificateSize ||
        static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > ders.size())
      return kInvalidCertTable;
    certificates.push_back({ders.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)), ava});
  }
  return kOk;
}

}  // namespace guard

extern "C" int CertTblToStrings(unsigned char* table, long tableLen) {
  using namespace guard;
  if (tableLen < 0 || tableLen % static_cast<long>(kCertTableEntrySize) != 0) return kInvalidCertTable;
  if (table == nullptr && tableLen > 0) return kInvalidParameters;
  for (long at = 0; at < tableLen; at += static_cast<long>(kCertTableEntrySize)) {
    // The entry is copied out first because the writer overwrites the same 16 bytes. On a
    // little-endian host a second call would undo the conversion, so a table must be converted
    // once.
    const CERT_TABLE entry = GetTableEntry(table + at);
    ByteWriter w(table + at, kCertTableEntrySize);
    // Every field big-endian: the receiver clears the trust flag anyway.
    w.WriteI32(entry.offset);
    w.WriteI32(entry.length);
    w.WriteI32(entry.trustFlag);
    w.WriteI32(entry.AVAFlag);
  }
  return kOk;
}
