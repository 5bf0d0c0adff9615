/*
 * Mints one certificate hierarchy from seeded keys, stores it in a test system, describes a
 * responder over it and writes the settings of a check into the environment. Minted() owns the
 * hierarchy, and Register and ResponderSpec both read it, so the system and the responder speak of
 * the same certificates. The map from Checking takes effect once Apply has run.
 */
#include "tests/pki/ocsp_pki.h"

#include <stdlib.h>

#include <utility>

#include "core/status.h"
#include "keystore/records.h"
#include "pki/registration.h"
#include "tests/protect/memory_keys.h"

namespace guard::testing::ocsp {

// Members are built in the order the header declares them, so the authorities must stay declared
// before the certificates they issue. Serials must differ under one issuer, as the index and CRLs
// tell certificates apart by them: a CRL of the root listing 4 revokes the responder.
Pki::Pki()
    : root(Authority::Root({{{"C", "US"}, {"O", "Minted"}, {"CN", "OCSP Root"}}, 1}, kRootKey)),
      inter(root.Subordinate({{{"C", "US"}, {"O", "Minted"}, {"CN", "OCSP Intermediate"}}, 2}, kInterKey)),
      revokedInter(
          root.Subordinate({{{"C", "US"}, {"O", "Minted"}, {"CN", "OCSP Revoked Intermediate"}}, 3}, kRevokedInterKey)),
      responder(Responder(root, "OCSP Responder", 4, kResponderKey)),
      other(Responder(root, "Other Responder", 5, kOtherKey)),
      alice(Leaf(inter, "ALICE", 10, kAlice)),
      bob(Leaf(inter, "BOB", 11, kBob)),
      carol(Leaf(inter, "CAROL", 12, kCarol)),
      dave(Leaf(revokedInter, "DAVE", 13, kDave)) {}

Der Pki::Leaf(const Authority& ca, const char* cn, long serial, int seed) {
  return ca.Issue({{{"C", "US"}, {"O", "Minted"}, {"CN", cn}}, serial, Now() - kDay, Now() + 30 * kDay},
                  KeyPairFor(1024, seed).public_key);
}

Der Pki::Responder(const Authority& ca, const char* cn, long serial, int seed) {
  CertSpec spec{{{"C", "US"}, {"O", "Minted"}, {"CN", cn}}, serial, Now() - kDay, Now() + 30 * kDay};
  spec.extendedKeyUsage = "OCSPSigning";
  return ca.Issue(spec, KeyPairFor(1024, seed).public_key);
}

// Built on the first call and shared until the process ends, so references into it, such as
// ResponderSpec's default signer, stay valid.
const Pki& Minted() {
  static const Pki pki;
  return pki;
}

int Register(PkiSystem& system) {
  const Pki& p = Minted();
  int rc = system.Register(p.root.der(), 1, kIssuerCertificate);
  for (const Der* cert : {&p.inter.der(), &p.revokedInter.der(), &p.responder, &p.other}) {
    // After a failure the remaining registrations are skipped and rc keeps the first code; the
    // users below are added either way.
    if (rc == kOk) rc = system.Register(*cert, 0, kIssuerCertificate);
  }
  const std::pair<const char*, Seed> users[] = {{"ALICE", kAlice}, {"BOB", kBob}, {"CAROL", kCarol}, {"DAVE", kDave}};
  for (auto [id, seed] : users) system.AddUser(id, KeyPairFor(1024, seed), kLocalUser);
  for (const Der* cert : {&p.alice, &p.bob, &p.carol, &p.dave}) {
    if (rc == kOk) rc = system.Register(*cert, 0, kUserCertificate, 1);
  }
  return rc;
}

OcspResponderSpec ResponderSpec(int requests, const Der& signer, Seed signerKey) {
  const Pki& p = Minted();
  OcspResponderSpec spec;
  spec.authorities = {p.root.der(), p.inter.der(), p.revokedInter.der()};
  spec.signerCert = signer;
  spec.signerKey = KeyPairFor(1024, signerKey).private_key;
  // CAROL has no entry, so she is unknown until a test appends one. DAVE himself is good: what
  // speaks against him is his revoked issuer.
  spec.index = {OcspIndexEntry{p.inter.der(), false}, OcspIndexEntry{p.revokedInter.der(), true},
                OcspIndexEntry{p.alice, false}, OcspIndexEntry{p.bob, true}, OcspIndexEntry{p.dave, false}};
  spec.requests = requests;
  return spec;
}

void Apply(const Settings& settings) {
  static const char* const kAll[] = {
      "PELORINE_OCSP_REVOCATION_CHECKING", "PELORINE_OCSP_SCOPE",           "PELORINE_OCSP_REQUESTOR_CERT",
      "PELORINE_OCSP_REQUESTOR_KEY",       "PELORINE_OCSP_RESPONSE_CERT",   "PELORINE_OCSP_TRANSPORT_DESTINATIONS",
      "PELORINE_OCSP_TRANSPORT_PROXIES",   "PELORINE_OCSP_CACHE_RETENTION", "PELORINE_OCSP_TIMEOUT",
      "PELORINE_OCSP_MAX_AGE",             "PELORINE_OCSP_REQUIRE_NONCE",
  };
  // Unsetting comes first, so nothing of an earlier test survives and Apply({}) clears the lot. A
  // new setting must join kAll, or it would leak into later tests.
  for (const char* name : kAll) unsetenv(name);
  for (const auto& [name, value] : settings) setenv(("PELORINE_OCSP_" + name).c_str(), value.c_str(), 1);
}

Settings Checking(const std::string& url, const char* retention) {
  return {{"REVOCATION_CHECKING", "VALICERT"},
          {"RESPONSE_CERT", kResponderDn},
          {"TRANSPORT_DESTINATIONS", url},
          {"CACHE_RETENTION", retention},
          {"TIMEOUT", "2"}};
}

}  // namespace guard::testing::ocsp
