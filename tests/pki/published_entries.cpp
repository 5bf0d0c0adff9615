/*
 * Builds a user's directory entry, signs it and writes it as LDIF text. SignedLdif turns the
 * content into a record, signs that record and makes the attributes from content, record and
 * signatures. Both the entry's name and its attributes come from the same content.
 */
#include "tests/pki/published_entries.h"

#include <gtest/gtest.h>

#include "core/status.h"
#include "pki/directory_session.h"

namespace guard::testing {

directory::EntryContent UserEntry(std::string_view id, std::string_view issuer, const KeyPair& pair) {
  directory::EntryContent content;
  content.name = AsBytes(id);
  content.issuer = issuer;
  content.publicKey = pair.public_key;
  content.ccsid = 819;
  return content;
}

std::string DnOf(const directory::EntryContent& content) {
  std::string dn;
  EXPECT_EQ(directory::FormatDN(directory::EntryNameOf(content), dn), kOk);
  return dn;
}

std::string Ldif(const std::string& dn, const std::vector<directory::EntryAttribute>& attributes) {
  std::string ldif = "dn: " + dn + "\n";
  for (const auto& [name, values] : attributes) {
    for (const std::string& value : values) {
      // LDIF gets no line for an empty value, so an attribute with only empty values vanishes from
      // the entry.
      if (!value.empty()) ldif += name + ": " + value + "\n";
    }
  }
  return ldif;
}

std::string SignedLdif(const directory::EntryContent& content, const KeyPair& signer,
                       const std::function<void(std::vector<directory::EntryAttribute>&)>& change) {
  PLRPUBLICKEYATTRIBUTES record;
  EXPECT_EQ(directory::AttributeRecord(content, record), kOk);
  directory::EntrySignatures signatures;
  EXPECT_EQ(directory::SignEntry(record, signer.private_key, 1024, signatures), kOk);
  std::vector<directory::EntryAttribute> attributes = directory::EntryAttributes(content, record, signatures);
  // Runs after signing, so a test can publish attributes that the signatures do not cover; the
  // entry's name still comes from the unchanged content.
  if (change) change(attributes);
  return Ldif(DnOf(content), attributes);
}

}  // namespace guard::testing
