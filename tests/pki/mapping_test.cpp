// Subject-to-user mapping: the attribute a setting or number chooses, the
// user name taken from a subject, and the mapping records as stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "core/status.h"
#include "keystore/db_client.h"
#include "pki/mapping.h"
#include "tests/pki/pki_system.h"
#include "tests/support/child_process.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::Subject;

// Built on the first call and kept: later calls reuse the same root, with its one name and key,
// instead of signing a new one.
const Authority& Issuer() {
  static const Authority ca = Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "Mapping CA"}}, 1}, 102);
  return ca;
}

Der Certificate(const Subject& subject) {
  return Issuer().Issue({subject, 7}, testing::KeyPairFor(1024, 0).public_key);
}

// Two OU values show that the first one is taken. The comma in the CN becomes a blank next to the
// blank already there, so "Doe, John" is read back as "Doe  John", still nine bytes long.
const Subject kJohn = {{"C", "US"},          {"O", "Minted"},       {"OU", "First Unit"},
                       {"OU", "Second Unit"}, {"CN", "Doe, John"}, {"emailAddress", "john.doe@example.com"}};

const Subject kNoMail = {{"CN", "No Mail"}};

// Null removes the variable. The change reaches the whole process, so a test has to undo it before
// another one relies on the default.
void Setting(const char* value) {
  if (value) {
    setenv("PELORINE_ID_MAPPING_ATTRIBUTE", value, 1);
  } else {
    unsetenv("PELORINE_ID_MAPPING_ATTRIBUTE");
  }
}

TEST(MappingAttribute, SettingIsAPrefixOfAKeywordInAnyCase) {
  // "ORG" gives 4 and "org_unit" 5, so a short prefix and a longer one can select different
  // attributes. "COMMON_NAMES" runs past the end of COMMON_NAME and "CN" is an abbreviation, not a
  // prefix: both are refused and leave the number at 0.
  struct Case {
    const char* setting;
    int status, number;
  } cases[] = {{"COMMON_NAME", kOk, 1},     {"email_address", kOk, 12}, {"ORG", kOk, 4},
               {"org_unit", kOk, 5},        {"S", kOk, 3},              {"", kOk, 1},
               {"NAME", kOk, 18},           {"GENERATION", kOk, 17},    {"COMMON_NAMES", kMappingAttributeUnknown, 0},
               {"CN", kMappingAttributeUnknown, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Setting(c.setting);
    NameAttribute attribute;
    EXPECT_EQ(GetAVAfromEnvVar(attribute), c.status);
    EXPECT_EQ(attribute.number, c.number);
  }
  Setting(nullptr);
  // The message goes to the output of the process, which RunInChild hands back with the exit code.
  // The callback folds its two checks into that code, 0 for a pass.
  testing::ChildResult unset = testing::RunInChild([] {
    NameAttribute attribute;
    return GetAVAfromEnvVar(attribute) == kOk && attribute.number == 1 ? 0 : 1;
  });
  EXPECT_EQ(unset.exit_code, 0);
  EXPECT_EQ(unset.output,
            "\nTvdGetEnv:GetAVAfromEnvVar: PELORINE_ID_MAPPING_ATTRIBUTE not configured"
            "\nTvdGetEnv:GetAVAfromEnvVar: defaulting to COMMON_NAME\n");
  // A number outside the table uses commonName and is kept as it was.
  EXPECT_EQ(GetAVAfromInputAVA(25).number, 25);
  EXPECT_EQ(GetAVAfromInputAVA(25).oid.size(), 3u);
}

class UserName : public ::testing::Test {
 protected:
  // ctx_ starts as null because gtest runs TearDown even when this assertion fails.
  void SetUp() override { ASSERT_EQ(C_InitializeCertC(nullptr, nullptr, 0, &ctx_), kOk); }
  void TearDown() override {
    C_FinalizeCertC(&ctx_);
    // The loop over settings leaves its last one in the environment; removing it here keeps it
    // from the next test.
    Setting(nullptr);
  }
  CERTC_CTX ctx_ = nullptr;
};

TEST_F(UserName, IsTheFirstValueOfTheChosenAttributeWithCommasAsBlanks) {
  struct Case {
    const char* setting;
    // An ava of 0 leaves the choice to the setting, another number overrides it: with COMMON_NAME
    // set, 5 takes the OU. Number 25 falls back to the common name but is still reported as 25,
    // and 12 is reported even when the subject has no such attribute.
    int ava;
    const Subject* subject;
    int status;
    const char* name;
    int used;
  } cases[] = {
      {"COMMON_NAME", 0, &kJohn, kOk, "Doe  John", 1},
      {"ORG_UNIT", 0, &kJohn, kOk, "First Unit", 5},
      {"EMAIL", 0, &kJohn, kOk, "john.doe@example.com", 12},
      {"COMMON_NAME", 5, &kJohn, kOk, "First Unit", 5},
      {"COMMON_NAME", 25, &kJohn, kOk, "Doe  John", 25},
      {"COMMON_NAME", 12, &kNoMail, kAvaNotFound, "", 12},
      {"CN", 0, &kJohn, kMappingAttributeUnknown, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "/" + std::to_string(c.ava));
    Setting(c.setting);
    const Der cert = Certificate(*c.subject);
    DerivedName derived;
    EXPECT_EQ(DeriveUserName(ctx_, cert, c.ava, derived), c.status);
    EXPECT_EQ(derived.name, c.name);
    EXPECT_EQ(derived.ava, c.used);
    // The subject is handed out on the two failing rows as well.
    EXPECT_EQ(derived.subject, testing::SubjectOf(cert));
  }
}

TEST_F(UserName, BuffersTooShortGetTheLengthNeeded) {
  const Der cert = Certificate(kJohn);
  const Der subject = testing::SubjectOf(cert);
  unsigned char dn[1001] = {}, name[1001] = {};
  unsigned char* dnAt = dn;
  unsigned char* nameAt = name;
  int used = 0;
  // The subject buffer is declared one byte short while 9 is exactly the name's length, so the
  // first call fails on the subject alone. It writes the needed length back to dnLen, which the
  // next calls pass in again.
  unsigned int dnLen = static_cast<unsigned int>(subject.size()) - 1, nameLen = 9;
  EXPECT_EQ(ExtractPelorineNameFromCertificate(ctx_, cert.data(), static_cast<unsigned int>(cert.size()), 1, &used,
                                               &dnAt, &dnLen, &nameAt, &nameLen),
            kOutputTooShort);
  EXPECT_EQ(dnLen, subject.size());
  nameLen = 8;
  EXPECT_EQ(ExtractPelorineNameFromCertificate(ctx_, cert.data(), static_cast<unsigned int>(cert.size()), 1, &used,
                                               &dnAt, &dnLen, &nameAt, &nameLen),
            kOutputTooShort);
  EXPECT_EQ(nameLen, 9u);
  EXPECT_EQ(ExtractPelorineNameFromCertificate(ctx_, cert.data(), static_cast<unsigned int>(cert.size()), 1, &used,
                                               &dnAt, &dnLen, &nameAt, &nameLen),
            kOk);
  // The 9 bytes leave no room for a terminator; the zeros the buffer started with end the string
  // here.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "Doe  John");
  EXPECT_EQ(Der(dn, dn + dnLen), subject);
  EXPECT_EQ(used, 1);

  // Past the 1001 bytes the in-process derivation allows.
  const Der longName = Certificate({{"CN", std::string(1002, 'L')}});
  DerivedName derived;
  EXPECT_EQ(DeriveUserName(ctx_, longName, 1, derived), kOutputTooShort);
}

class MappingRecords : public ::testing::Test {
 protected:
  static int Insert(const Der& subject, const std::string& name, int ava, int trust) {
    return InsertMappingRecord(subject.data(), static_cast<unsigned int>(subject.size()),
                               reinterpret_cast<const unsigned char*>(name.data()),
                               static_cast<unsigned int>(name.size()), ava, trust);
  }

  testing::PkiSystem system_;
};

// The key is a SHA-1, once of the subject and once of the name, and it is part of the stored area,
// so the two copies of a record differ in it.
TEST_F(MappingRecords, AreStoredUnderBothKeysExactlyAsLaidOut) {
  const Der subject = testing::SubjectOf(Certificate(kJohn));
  const std::string name = "Doe  John";
  ASSERT_EQ(Insert(subject, name, 1, 1), kOk);
  const Der bySubject = testing::Sha1(subject);
  const Der byName = testing::Sha1(name);
  EXPECT_EQ(system_.StoredMapping(bySubject), testing::MappingArea(bySubject, subject, name, 1, 1));
  EXPECT_EQ(system_.StoredMapping(byName), testing::MappingArea(byName, subject, name, 1, 1));

  MappingRecord found;
  ASSERT_EQ(RetrieveMappingRecord(name, {}, found), kOk);
  EXPECT_EQ(found.subject, subject);
  EXPECT_EQ(found.header.trustFlag, 1);
  ASSERT_EQ(RetrieveMappingRecord({}, bySubject, found), kOk);
  EXPECT_EQ(found.name, name);
  EXPECT_EQ(RetrieveMappingRecord("Nobody", {}, found), kMappingRecordNotFound);
}

// The subject is the same both times, so the second insert finds the subject key taken and the
// name key free. It still returns kOk: the subject keeps leading to "Doe  John" while "Johnny"
// leads to the new record.
TEST_F(MappingRecords, AStoredRecordStaysAndTheFreeKeyIsStillFilled) {
  const Der subject = testing::SubjectOf(Certificate(kJohn));
  ASSERT_EQ(Insert(subject, "Doe  John", 1, 0), kOk);
  ASSERT_EQ(Insert(subject, "Johnny", 5, 1), kOk);
  const Der bySubject = testing::Sha1(subject);
  EXPECT_EQ(system_.StoredMapping(bySubject), testing::MappingArea(bySubject, subject, "Doe  John", 1, 0));
  const Der byNewName = testing::Sha1("Johnny");
  EXPECT_EQ(system_.StoredMapping(byNewName), testing::MappingArea(byNewName, subject, "Johnny", 5, 1));
}

TEST_F(MappingRecords, ARecordOver2660BytesIsRefusedAndNothingStored) {
  DatabaseHandle handle;
  ASSERT_EQ(handle.Open(), kOk);
  const int before = EmptyPLRSDB(handle.get());
  // With 2600 bytes of subject, 8 bytes of name still fit and 9 do not, so the rest of a record
  // takes 2660 - 2608 = 52 bytes.
  const Der subject(2600, 0x30);
  EXPECT_EQ(Insert(subject, std::string(9, 'N'), 1, 0), kOutputTooShort);
  EXPECT_EQ(Insert(subject, std::string(8, 'N'), 1, 0), kOk);
  // Two more: the accepted record under its two keys, nothing from the refused one.
  EXPECT_EQ(EmptyPLRSDB(handle.get()), before + 2);
}

}  // namespace
}  // namespace guard
