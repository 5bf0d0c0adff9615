// Entries of the public-key directory as a writer makes them and a reader
// checks them: every value bounded, only lower-case hexadecimal, digests and
// subject name matching, and the signature that applies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/status.h"
#include "pki/directory.h"
#include "pki/directory_entry.h"
#include "pki/directory_reader.h"
#include "pki/directory_text.h"
#include "tests/protect/memory_keys.h"

namespace guard::directory {
namespace {

using testing::KeyPairFor;

// Room for the public key first, then for the certificate, both in bytes. The 700-byte certificate
// below fits; it is filler, as reading an entry compares its digest and does not parse it.
constexpr EntryRoom kRoom{512, 8192};
const std::vector<uint8_t> kCertificate(700, 0x30);

// The twelve attributes of an entry as the directory returns them.
std::vector<FoundAttribute> Published(const EntryContent& content, EntrySignatures* signatures = nullptr) {
  // The order is fixed: the record is made from the content, the signatures are made over the
  // record, and the attributes are written from all three. A change to the content after signing
  // would no longer match.
  PLRPUBLICKEYATTRIBUTES record;
  EXPECT_EQ(AttributeRecord(content, record), kOk);
  EntrySignatures made;
  EXPECT_EQ(SignEntry(record, KeyPairFor(1024, 1).private_key, 1024, made), kOk);
  if (signatures != nullptr) *signatures = made;
  std::vector<FoundAttribute> found;
  for (const auto& [name, values] : EntryAttributes(content, record, made)) {
    // The object class and cn are left out, and of the others the first value is taken.
    if (name != "objectclass" && name != "cn") found.push_back({name, values.front()});
  }
  return found;
}

// The entry refers to the bytes of `id` without copying them, so they must outlive it; the callers
// pass string literals. The key is pair 2, while Published signs with pair 1, which keeps the
// user's key and the signer's apart.
EntryContent UserEntry(std::string_view id = "alice") {
  EntryContent content;
  content.name = AsBytes(id);
  content.issuer = "admin";
  content.publicKey = KeyPairFor(1024, 2).public_key;
  content.ccsid = 819;
  return content;
}

// Returns a reference so that a test can alter the value in place. The name must be present, since
// the result of the search is not checked; of two attributes with one name the first is returned.
std::string& ValueOf(std::vector<FoundAttribute>& found, const std::string& name) {
  return std::find_if(found.begin(), found.end(), [&](const FoundAttribute& a) { return a.name == name; })->value;
}

int Read(const std::vector<FoundAttribute>& found, DirectoryEntry& entry, std::string_view name = "alice",
         EntryRoom room = kRoom) {
  EntryRoom needed;
  return ReadEntry(name, found, room, entry, needed);
}

TEST(DirectoryEntry, AUserEntryReadsBackWithItsFirstSignature) {
  EntrySignatures signatures;
  std::vector<FoundAttribute> found = Published(UserEntry(), &signatures);
  // Numbers are written as eight hexadecimal digits: 819 = 3 * 256 + 3 * 16 + 3, hence 333 with
  // leading zeros. The certificate and the flag that this entry lacks are published as empty
  // values.
  EXPECT_EQ(ValueOf(found, "pelorineLocalCodePage"), "00000333");
  EXPECT_EQ(ValueOf(found, "pelorineCertificate"), "");
  EXPECT_EQ(ValueOf(found, "pelorineAdminFlag"), "");
  DirectoryEntry entry;
  ASSERT_EQ(Read(found, entry), kOk);
  EXPECT_EQ(entry.publicKey, KeyPairFor(1024, 2).public_key);
  EXPECT_TRUE(entry.certificate.empty());
  EXPECT_EQ(NumberOf(entry.attributes.LocalCodePage), 819u);
  EXPECT_EQ(TextOf(entry.attributes.IssuerName), "admin");
  // The record does not cover the flags, so the reader must pick the first of the two signatures.
  EXPECT_FALSE(CoversFlags(entry.attributes));
  EXPECT_EQ(entry.signature, signatures.first);
  EXPECT_EQ(VerifyEntrySignature(entry, KeyPairFor(1024, 1).public_key, 1024), kOk);
  // The user's own key must not verify the entry: it is the issuer's signature that counts.
  EXPECT_EQ(VerifyEntrySignature(entry, KeyPairFor(1024, 2).public_key, 1024), kNotSignedByUser);
}

TEST(DirectoryEntry, AnEntryWithACertificateAndAFlagReadsWithTheWholeRecordsSignature) {
  EntryContent content = UserEntry();
  content.certificate = kCertificate;
  content.avaFlag = 1;
  EntrySignatures signatures;
  std::vector<FoundAttribute> found = Published(content, &signatures);
  // A flag of zero is written out in full here, unlike the empty admin flag of the plain entry.
  EXPECT_EQ(ValueOf(found, "pelorineTrustFlag"), "00000000");
  EXPECT_EQ(ValueOf(found, "pelorineNameAVA"), "00000001");
  DirectoryEntry entry;
  ASSERT_EQ(Read(found, entry), kOk);
  EXPECT_EQ(entry.certificate, kCertificate);
  EXPECT_TRUE(CoversFlags(entry.attributes));
  EXPECT_EQ(entry.signature, signatures.whole);
  EXPECT_EQ(VerifyEntrySignature(entry, KeyPairFor(1024, 1).public_key, 1024), kOk);
}

// Each refusal names its reason in the log.
TEST(DirectoryEntry, RefusesEntriesThatAreNotWhatTheWriterWrites) {
  EntryContent withCertificate = UserEntry();
  withCertificate.certificate = kCertificate;
  withCertificate.adminFlag = 1;
  const std::string notHex = "is not lower-case hexadecimal";
  const std::string tooLong = "is longer than its field";
  // The limits count bytes, two digits each: 98 digits make a name of 49 bytes, 514 digits a
  // signature of 257, and ten digits five bytes for a flag of four. The value with a NUL is given
  // its length, 7, since it would otherwise end at the NUL; its literal is split so that the 6 is
  // not read as part of the octal escape.
  const struct {
    const char* what;
    bool certificate;
    std::string attribute;  // replaced by `value`
    std::string value;
    int status;
    std::string says;
  } cases[] = {
      {"a case-changed name", false, "", "", kLdapAttributeUndefined, "<PelorinePublicKey>, not one of the twelve"},
      {"one key digit changed", false, "pelorinePublicKey", "flip", kLdapEntryUnauthenticated, "(public key)"},
      {"one certificate digit changed", true, "pelorineCertificate", "flip", kLdapEntryUnauthenticated,
       "(certificate)"},
      {"an odd length", false, "pelorineIssuerName", "61646d696e0", kLdapEntryUnauthenticated, notHex},
      {"upper-case digits", false, "pelorineIssuerName", "61646D696E", kLdapEntryUnauthenticated, notHex},
      {"no hex at all", false, "pelorineLocalCodePage", "zz000333", kLdapEntryUnauthenticated, notHex},
      {"a NUL in a value", false, "pelorineIssuerName", std::string("6164\0" "6d", 7), kLdapEntryUnauthenticated,
       "the value of pelorineIssuerName " + notHex},
      {"a name longer than its field", false, "pelorineIssuerName", std::string(98, 'a'), kLdapEntryUnauthenticated,
       "the value of pelorineIssuerName " + tooLong},
      {"a flag longer than its field", true, "pelorineTrustFlag", "0000000001", kLdapEntryUnauthenticated, tooLong},
      {"a signature over 256 bytes", false, "pelorineAdminSignature", std::string(514, '0'),
       kLdapEntryUnauthenticated, "the value of pelorineAdminSignature " + tooLong},
      {"a short key digest", false, "pelorinePublicKeyHash", "00", kLdapEntryUnauthenticated, "(public key)"},
      {"another subject", false, "pelorineSubjectName", "626f62", kLdapNoSuchObject, "(subject name)"},
  };
  for (const auto& c : cases) {
    std::vector<FoundAttribute> found = Published(c.certificate ? withCertificate : UserEntry());
    // An unknown attribute name must be refused, not skipped, even when it differs from a known
    // one by a single capital.
    if (c.attribute.empty()) {
      found.front().name = "PelorinePublicKey";
    } else if (c.value == "flip") {
      std::string& value = ValueOf(found, c.attribute);
      // The changed digit is still lower-case hexadecimal and the length stays the same, so the
      // value passes the format checks and only its digest gives it away.
      value[10] = value[10] == '0' ? '1' : '0';
    } else {
      ValueOf(found, c.attribute) = c.value;
    }
    DirectoryEntry entry;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Read(found, entry), c.status) << c.what;
    // Fetching the output also ends the capture, so each round has to do it before the next one
    // starts capturing.
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr(c.says)) << c.what;
  }
}

TEST(DirectoryEntry, BoundsTheCertificateAndTheKeyByTheCallersRoom) {
  std::vector<FoundAttribute> found = Published(UserEntry());
  // The entry already has an empty certificate value, which counts as absent, so this second one
  // is the one read. Its 3000 digits stand for 1500 bytes, more than the room of 1000.
  found.push_back({"pelorineCertificate", std::string(3000, 'a')});
  DirectoryEntry entry;
  EntryRoom needed;
  EXPECT_EQ(ReadEntry("alice", found, {512, 1000}, entry, needed), kOutputTooShort);
  // The length reported for a certificate is that of the hexadecimal text, 3000, not the 1500
  // bytes it stands for. The public key below is reported in bytes.
  EXPECT_EQ(needed.certificate, 3000u);

  needed = {};
  std::vector<FoundAttribute> key = Published(UserEntry());
  // A modulus of 1024 bits alone takes 128 bytes, so no such key fits into 100.
  EXPECT_EQ(ReadEntry("alice", key, {100, 1000}, entry, needed), kOutputTooShort);
  EXPECT_EQ(needed.publicKey, KeyPairFor(1024, 2).public_key.size());
}

TEST(DirectoryEntry, AnEmptyOrMissingValueCountsAsAbsent) {
  std::vector<FoundAttribute> found = Published(UserEntry());
  found.erase(std::remove_if(found.begin(), found.end(),
                             [](const FoundAttribute& a) { return a.name == "pelorineCertificateHash"; }),
              found.end());
  found.push_back({"pelorineCertificate", ""});
  DirectoryEntry entry;
  ASSERT_EQ(Read(found, entry), kOk);
  EXPECT_TRUE(entry.certificate.empty());

  // The certificate may be absent, but the public key may not: without it the entry is refused.
  ValueOf(found, "pelorinePublicKey").clear();
  EXPECT_EQ(Read(found, entry), kLdapEntryUnauthenticated);
}

TEST(DirectoryEntry, AuthorityAndCrlEntriesAreNamedByTheirWholeKey) {
  // The zero byte in the middle must not end the name. The seven bytes become fourteen digits, the
  // letters CRL giving 43 52 4c.
  const std::vector<uint8_t> key = {0x12, 0xab, 0x00, 0x77, 'C', 'R', 'L'};
  EntryContent content = UserEntry();
  content.name = key;
  content.adminFlag = kCrlEntry;
  content.certificate = kCertificate;
  EXPECT_EQ(EntryNameOf(content), "12ab007743524c");
  std::vector<FoundAttribute> found = Published(content);
  EXPECT_EQ(ValueOf(found, "pelorineSubjectName"), "12ab007743524c");
  DirectoryEntry entry;
  EXPECT_EQ(Read(found, entry, "12ab007743524c"), kOk);
  // Another key sharing its first bytes, a user's entry under such a name,
  // and the raw bytes as a user id all find nothing.
  EXPECT_EQ(Read(found, entry, "12ab"), kLdapNoSuchObject);
  // The id 12ab consists of the bytes 31 32 61 62, so its subject name is published as 31326162.
  // Asked for under that text it still must not match, since a user's entry is named by the id
  // itself.
  EXPECT_EQ(Read(Published(UserEntry("12ab")), entry, "31326162"), kLdapNoSuchObject);
  EXPECT_EQ(Read(found, entry, std::string("\x12\xab", 2)), kLdapNoSuchObject);
}

}  // namespace
}  // namespace guard::directory
