/*
 * Converts directory entries between hexadecimal attribute values and the fixed record that
 * administrators sign. For reading, ReadEntry decodes the values, checks that the entry belongs to
 * the name asked for and that the digests match, and picks the signature that applies; it does not
 * verify that signature, and an absent one is left empty with a result of 0. For writing,
 * AttributeRecord builds the record, SignEntry signs it and EntryAttributes renders both as text,
 * in that order, since each step needs the one before.
 */
#include "pki/directory_entry.h"

#include <algorithm>
#include <cstring>

#include "core/codepage.h"
#include "core/log.h"
#include "core/status.h"
#include "pki/directory.h"
#include "pki/directory_text.h"
#include "platform/crypto/digest.h"
#include "protect/sign.h"

namespace guard::directory {
namespace {

constexpr unsigned char kRsaMd5 = 1;

// Positions in kAttributeNames: ReadEntry turns the index of a matched name into one of these, so
// both lists must keep the same order. pelorineTrustFlag is at index 10, which is kTrustFlag.
enum Attribute : size_t {
  kPublicKey,
  kCertificate,
  kSubjectName,
  kIssuerName,
  kLocalCodePage,
  kPublicKeyHash,
  kCertificateHash,
  kAdminSignature,
  kAdminFlag,
  kNameAva,
  kTrustFlag,
  kAdminSignatureV300,
};

// Decodes a value into a fixed field; `length` receives the bytes written.
int DecodeInto(std::string_view hex, MutableBytes field, size_t& length) {
  // A value shorter than its field is accepted and fills it from the left, the rest staying zero.
  // Names rely on that; a flag sent as 0008 would read as 00080000, that is 524288 and not 8.
  if (hex.size() % 2 != 0 || hex.size() / 2 > field.size()) return kLdapEntryUnauthenticated;
  length = hex.size() / 2;
  return DecodeHex(hex, field.first(length)) ? kOk : kLdapEntryUnauthenticated;
}

int DecodeBounded(std::string_view hex, size_t room, std::vector<uint8_t>& out) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > room) return kLdapEntryUnauthenticated;
  out.resize(hex.size() / 2);
  return DecodeHex(hex, out) ? kOk : kLdapEntryUnauthenticated;
}

template <size_t N>
MutableBytes FieldOf(unsigned char (&field)[N]) {
  return {field, N};
}
template <size_t N>
MutableBytes FieldOf(char (&field)[N]) {
  return {reinterpret_cast<uint8_t*>(field), N};
}

// Values that can be judged only once all attributes are in: which signature applies depends on
// flags that may come later, and the digest lengths tell a full 20 bytes from a short or absent
// value.
struct Decoded {
  std::vector<uint8_t> signatureFirst, signatureWhole;
  size_t publicKeyHashLength = 0;
  size_t certificateHashLength = 0;
};

int DecodeAttribute(size_t which, std::string_view hex, const EntryRoom& room, DirectoryEntry& entry, Decoded& d,
                    EntryRoom& needed) {
  PLRPUBLICKEYATTRIBUTES& r = entry.attributes;
  size_t unused = 0;
  switch (which) {
    case kPublicKey:
      if (hex.size() % 2 == 0 && hex.size() / 2 > room.publicKey) {
        needed.publicKey = hex.size() / 2;
        return kOutputTooShort;
      }
      return DecodeBounded(hex, room.publicKey, entry.publicKey);
    case kCertificate:
      // Here the limit is in digits: with room for 2048 bytes a value of 5000 digits is too long,
      // and needed receives 5000 although it would decode to 2500 bytes.
      if (hex.size() > 2 * room.certificate) {
        needed.certificate = hex.size();
        return kOutputTooShort;
      }
      return DecodeBounded(hex, room.certificate, entry.certificate);
    case kSubjectName: return DecodeInto(hex, FieldOf(r.SubjectName), unused);
    case kIssuerName: return DecodeInto(hex, FieldOf(r.IssuerName), unused);
    case kLocalCodePage: return DecodeInto(hex, FieldOf(r.LocalCodePage), unused);
    case kPublicKeyHash: return DecodeInto(hex, FieldOf(r.PublicKeyHashValue), d.publicKeyHashLength);
    case kCertificateHash: return DecodeInto(hex, FieldOf(r.CertificateHashValue), d.certificateHashLength);
    case kAdminSignature: return DecodeBounded(hex, kSignatureRoom, d.signatureFirst);
    case kAdminFlag: return DecodeInto(hex, FieldOf(r.AdminFlag), unused);
    case kNameAva: return DecodeInto(hex, FieldOf(r.AVAFlag), unused);
    case kTrustFlag: return DecodeInto(hex, FieldOf(r.TrustFlag), unused);
    default: return DecodeBounded(hex, kSignatureRoom, d.signatureWhole);
  }
}

// The digest of `data` equals a stored digest that decoded to 20 bytes.
bool MatchesDigest(Bytes data, const unsigned char (&stored)[crypto::kSha1Size], size_t storedLength) {
  uint8_t digest[crypto::kSha1Size] = {};
  // Without the length test, a stored digest cut short could match through the zeros left in its
  // field.
  return storedLength == crypto::kSha1Size && crypto::Digest(crypto::EvpDigest::kSha1, data, digest) == kOk &&
         std::memcmp(digest, stored, sizeof digest) == 0;
}

bool IsKeyEntry(uint32_t adminFlag) { return adminFlag == kCertificateAuthorityEntry || adminFlag == kCrlEntry; }

// The entry must be the one asked for: a lying directory could otherwise
// hand out another user's signed entry under this name.
bool IsEntryOf(std::string_view name, const PLRPUBLICKEYATTRIBUTES& record) {
  if (!IsKeyEntry(NumberOf(record.AdminFlag))) return LocalText(record.SubjectName, record) == name;
  // A raw key, zero-padded in its field.
  const Bytes field = AsBytes(std::string_view(record.SubjectName, kNameRoom));
  // For a CA name of 40 digits the first 20 bytes must match and the other 28 be zero. A CRL
  // entry's 23-byte key begins with the same digest, and the letters after it make this test fail.
  const size_t length = name.size() / 2;
  return length < kNameRoom && HexOf(field.first(length)) == name &&
         std::all_of(field.begin() + static_cast<std::ptrdiff_t>(length), field.end(),
                     [](uint8_t b) { return b == 0; });
}

int CheckEntry(std::string_view name, const DirectoryEntry& entry, const Decoded& d) {
  // Whatever else it holds, the entry of another name is no entry of this
  // one (the directory takes Fred for fred).
  if (!IsEntryOf(name, entry.attributes)) {
    LogMsg("\nReadPublicKeyFromLDAP:LDAP entry verification failed (subject name): it is the entry of another "
           "name, taken as none\n");
    return kLdapNoSuchObject;
  }
  // Checked even for an absent key, which then needs the stored digest of empty data; an absent
  // certificate needs none.
  if (!MatchesDigest(entry.publicKey, entry.attributes.PublicKeyHashValue, d.publicKeyHashLength)) {
    LogMsg("\nReadPublicKeyFromLDAP:LDAP entry verification failed (public key).\n");
    return kLdapEntryUnauthenticated;
  }
  if (!entry.certificate.empty() &&
      !MatchesDigest(entry.certificate, entry.attributes.CertificateHashValue, d.certificateHashLength)) {
    LogMsg("\nReadPublicKeyFromLDAP:LDAP entry verification failed (certificate).\n");
    return kLdapEntryUnauthenticated;
  }
  return kOk;
}

// Serves only to choose the log text: a refused value that is well formed must have been too long.
// One that is both too long and malformed is logged as malformed.
bool IsHexText(std::string_view hex) {
  return hex.size() % 2 == 0 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void LogRefusedValue(const char* attribute, std::string_view hex) {
  LogFormat("\nReadPublicKeyFromLDAP:LDAP entry refused: the value of %s %s\n", attribute,
            IsHexText(hex) ? "is longer than its field"
                           : "is not lower-case hexadecimal with an even number of digits");
}

// Gives eight digits in any case, 8 becoming 00000008, so that the value fills its four-byte field
// and NumberOf reads the same number back.
std::string NumberHex(uint32_t value) {
  uint8_t bytes[4];
  StoreBe32(bytes, value);
  return HexOf(bytes);
}

}  // namespace

uint32_t NumberOf(const unsigned char (&field)[4]) { return LoadBe32(field); }

std::array<uint8_t, kAttributeRecordSize> RecordBytes(const PLRPUBLICKEYATTRIBUTES& r) {
  std::array<uint8_t, kAttributeRecordSize> bytes{};
  // The fields up to LocalCodePage take 20 + 48 + 48 + 4 = 120 bytes, the other four 32. This
  // order lets one buffer serve both signatures, the older one covering just its beginning.
  ByteWriter out(bytes.data(), bytes.size());
  out.WriteBytes(r.PublicKeyHashValue, sizeof r.PublicKeyHashValue);
  out.WriteBytes(r.SubjectName, sizeof r.SubjectName);
  out.WriteBytes(r.IssuerName, sizeof r.IssuerName);
  out.WriteBytes(r.LocalCodePage, sizeof r.LocalCodePage);
  out.WriteBytes(r.CertificateHashValue, sizeof r.CertificateHashValue);
  out.WriteBytes(r.TrustFlag, sizeof r.TrustFlag);
  out.WriteBytes(r.AdminFlag, sizeof r.AdminFlag);
  out.WriteBytes(r.AVAFlag, sizeof r.AVAFlag);
  return bytes;
}

bool CoversFlags(const PLRPUBLICKEYATTRIBUTES& r) {
  return NumberOf(r.TrustFlag) != 0 || NumberOf(r.AdminFlag) != 0 || NumberOf(r.AVAFlag) != 0;
}

size_t SignedLength(const PLRPUBLICKEYATTRIBUTES& r) {
  return CoversFlags(r) ? kAttributeRecordSize : kAttributeRecordV1Size;
}

std::string_view TextOf(const char (&field)[kNameRoom]) { return {field, strnlen(field, kNameRoom)}; }

std::string LocalText(const char (&field)[kNameRoom], const PLRPUBLICKEYATTRIBUTES& record) {
  std::string text(TextOf(field));
  const long ccsid = static_cast<long>(NumberOf(record.LocalCodePage));
  const long local = getLocalCCSID();
  // TextOf has cut off the padding, so only the name itself is converted. No conversion is tried
  // when either CCSID is 0 or both are equal.
  if (!text.empty() && ccsid != 0 && local != 0 && ccsid != local) {
    // A name that cannot be converted stays as it was written.
    ConvertStringUsingCCSID(text.data(), static_cast<long>(text.size()), ccsid);
  }
  return text;
}

int ReadEntry(std::string_view name, std::span<const FoundAttribute> attributes, const EntryRoom& room,
              DirectoryEntry& entry, EntryRoom& needed) {
  // Absent attributes must read as zero: no code page, no flags, no certificate. On failure the
  // entry may be partly filled and is not to be used.
  entry = DirectoryEntry{};
  Decoded decoded;
  for (const FoundAttribute& attribute : attributes) {
    const auto known = std::find_if(kAttributeNames.begin(), kAttributeNames.end(),
                                    [&](const char* n) { return attribute.name == n; });
    if (known == kAttributeNames.end()) {
      LogFormat("\nReadPublicKeyFromLDAP:LDAP entry refused: it carries the attribute <%s>, not one of the twelve\n",
                EscapeFilterValue(std::string_view(attribute.name).substr(0, kNameRoom)).c_str());
      return kLdapAttributeUndefined;
    }
    // EntryAttributes sends empty strings for the certificate's digest and flags when there is no
    // certificate; skipped here, they leave the fields zero. The name was tested first, so an
    // unknown attribute is refused even when empty.
    if (attribute.value.empty()) continue;
    const auto which = static_cast<size_t>(known - kAttributeNames.begin());
    if (int rc = DecodeAttribute(which, attribute.value, room, entry, decoded, needed); rc != kOk) {
      // A value too long for the caller's room is the caller's to report.
      if (rc != kOutputTooShort) LogRefusedValue(*known, attribute.value);
      return rc;
    }
  }
  // Waits for the whole loop because the attributes may come in any order, and the name comparison
  // needs the code page and the admin flag.
  if (int rc = CheckEntry(name, entry, decoded); rc != kOk) return rc;
  entry.signature = CoversFlags(entry.attributes) ? decoded.signatureWhole : decoded.signatureFirst;
  return kOk;
}

std::string EntryNameOf(const EntryContent& content) {
  if (IsKeyEntry(content.adminFlag)) return HexOf(content.name);
  return std::string(reinterpret_cast<const char*>(content.name.data()), content.name.size());
}

int AttributeRecord(const EntryContent& content, PLRPUBLICKEYATTRIBUTES& record) {
  record = PLRPUBLICKEYATTRIBUTES{};
  const Bytes name = content.name;
  if (name.size() >= kNameRoom || content.issuer.size() >= kNameRoom) return kInvalidParameters;
  int rc = crypto::Digest(crypto::EvpDigest::kSha1, content.publicKey, FieldOf(record.PublicKeyHashValue));
  if (rc != kOk) return rc;
  std::memcpy(record.SubjectName, name.data(), name.size());
  content.issuer.copy(record.IssuerName, content.issuer.size());
  StoreBe32(record.LocalCodePage, content.ccsid);
  // Digest and flags stay zero without a certificate, so CoversFlags is false and the 120-byte
  // signature is the one ReadEntry picks.
  if (content.certificate.empty()) return kOk;
  rc = crypto::Digest(crypto::EvpDigest::kSha1, content.certificate, FieldOf(record.CertificateHashValue));
  StoreBe32(record.TrustFlag, content.trustFlag);
  StoreBe32(record.AdminFlag, content.adminFlag);
  StoreBe32(record.AVAFlag, content.avaFlag);
  return rc;
}

int SignEntry(const PLRPUBLICKEYATTRIBUTES& record, Bytes privateKey, int modulusBits, EntrySignatures& signatures) {
  const auto bytes = RecordBytes(record);
  for (auto [length, out] : {std::pair{kAttributeRecordSize, &signatures.whole},
                             std::pair{kAttributeRecordV1Size, &signatures.first}}) {
    out->assign(kSignatureRoom, 0);
    // Room going in, actual length coming out, so it is set anew for each round. 256 bytes hold
    // the signature of a 2048-bit key; that of a 1024-bit key shrinks to 128.
    long signatureLength = static_cast<long>(kSignatureRoom);
    const int rc = SignIt(bytes.data(), static_cast<long>(length), privateKey.data(),
                          static_cast<long>(privateKey.size()), out->data(), &signatureLength, modulusBits, kRsaMd5);
    if (rc != kOk) return rc;
    out->resize(static_cast<size_t>(signatureLength));
  }
  return kOk;
}

std::vector<EntryAttribute> EntryAttributes(const EntryContent& content, const PLRPUBLICKEYATTRIBUTES& record,
                                            const EntrySignatures& signatures) {
  const bool certificate = !content.certificate.empty();
  auto flag = [&](uint32_t value) { return certificate ? NumberHex(value) : std::string(); };
  // The name goes out without its padding: fred becomes 8 digits, and the reader's zeroed field
  // restores the other 44 bytes of the signed record. Content and record must belong together,
  // since values are taken from both.
  return {
      {"objectclass", {"top", "PLRPublicKey"}},
      {"cn", {EntryNameOf(content)}},
      {"pelorineSubjectName", {HexOf(content.name)}},
      {"pelorineIssuerName", {HexOf(AsBytes(content.issuer))}},
      {"pelorinePublicKey", {HexOf(content.publicKey)}},
      {"pelorinePublicKeyHash", {HexOf(record.PublicKeyHashValue)}},
      {"pelorineLocalCodePage", {HexOf(record.LocalCodePage)}},
      {"pelorineAdminSignatureV300", {HexOf(signatures.whole)}},
      {"pelorineAdminSignature", {HexOf(signatures.first)}},
      {"pelorineCertificate", {HexOf(content.certificate)}},
      {"pelorineCertificateHash", {certificate ? HexOf(record.CertificateHashValue) : std::string()}},
      {"pelorineTrustFlag", {flag(content.trustFlag)}},
      {"pelorineAdminFlag", {flag(content.adminFlag)}},
      {"pelorineNameAVA", {flag(content.avaFlag)}},
  };
}

}  // namespace guard::directory
