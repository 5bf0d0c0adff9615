// The PKI of the OCSP tests and benchmarks, minted once per process: a root,
// an intermediate and a revoked intermediate, the responder's certificate
// and another that signs nothing, and four users (ALICE good, BOB revoked,
// CAROL unknown to the responder, DAVE under the revoked intermediate); the
// responder that answers for them; and the OCSP settings of a check.
#pragma once

#include <map>
#include <string>

#include "tests/pki/minted_pki.h"
#include "tests/pki/ocsp_responder.h"
#include "tests/pki/pki_system.h"

namespace guard::testing::ocsp {

// Key seeds, so that each certificate carries its holder's key pair
// (KeyPairFor(1024, seed)).
enum Seed { kAlice = 130, kBob, kCarol, kDave, kRootKey, kInterKey, kRevokedInterKey, kResponderKey, kOtherKey };

struct Pki {
  Pki();
  // A certificate for C=US, O=Minted, CN=`cn`, valid for 30 days.
  static Der Leaf(const Authority& ca, const char* cn, long serial, int seed);
  // The same, that may sign OCSP answers (id-kp-OCSPSigning).
  static Der Responder(const Authority& ca, const char* cn, long serial, int seed);

  Authority root, inter, revokedInter;
  // Their subjects list the attributes in the order the distinguished-name
  // settings below give them: c, o, cn.
  Der responder, other;
  Der alice, bob, carol, dave;
};

const Pki& Minted();

inline constexpr const char* kResponderDn = "cn=OCSP Responder,o=Minted,c=US";
inline constexpr const char* kOtherDn = "cn=Other Responder,o=Minted,c=US";

// Stores the PKI in a system's databases (the root trusted, the rest
// untrusted) with the four users, their keys and their certificates: 0 or
// the first failure.
int Register(PkiSystem& system);

// A responder over the PKI: the root unknown (it is in no index), BOB and
// the revoked intermediate revoked, the rest good; it ends after `requests`
// requests (0: never).
OcspResponderSpec ResponderSpec(int requests, const Der& signer = Minted().responder, Seed signerKey = kResponderKey);

// OCSP settings by their names without "PELORINE_OCSP_".
using Settings = std::map<std::string, std::string>;
// Makes the settings the environment's OCSP settings, every other one unset.
void Apply(const Settings& settings);
// The settings of a check against `url` with a time-out of 2 seconds.
Settings Checking(const std::string& url, const char* retention = "0");

}  // namespace guard::testing::ocsp
