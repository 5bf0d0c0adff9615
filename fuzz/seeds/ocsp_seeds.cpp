// Seeds of the OCSP answer target: answers about its certificate as a
// responder could send them, honest ones that count and others that must
// not (another signer, another nonce, stale, about another certificate,
// unsuccessful), times written with and without fractions of a second, with
// and without a nonce asked for, and some to be signed again by the target.
#include <cstdint>
#include <iterator>
#include <string>

#include "fuzz/ocsp_response_pki.h"
#include "fuzz/seeds/seed_files.h"
#include "tests/pki/minted_pki.h"
#include "tests/pki/ocsp_responder.h"

namespace guard::seeds {
namespace {

using namespace guard::fuzzing;

// 2025-01-01 and 2100-01-01 UTC: seeds stay current whenever they run.
constexpr int64_t kThisUpdate = 1735689600;
constexpr int64_t kNextUpdate = 4102444800;

template <size_t N>
Seed Of(const unsigned char (&bytes)[N]) {
  return Seed(std::begin(bytes), std::end(bytes));
}

// A good answer about the target's certificate, signed by its responder and
// returning its nonce; the seeds change one thing each.
testing::OcspAnswerSpec Honest() {
  testing::OcspAnswerSpec spec;
  spec.cert = Of(kOcspSubject);
  spec.issuer = Of(kOcspRoot);
  spec.signerCert = Of(kOcspResponder);
  spec.signerKey = Of(kOcspResponderKey);
  spec.thisUpdate = kThisUpdate;
  spec.nextUpdate = kNextUpdate;
  spec.nonce = Of(kOcspNonce);
  return spec;
}

}  // namespace

void WriteOcspAnswerSeeds() {
  const std::string t = "ocsp_response";
  const uint8_t nonce = kOcspModeNonceSent;
  Save(t, "good", Tagged(nonce, testing::OcspAnswer(Honest())));

  testing::OcspAnswerSpec spec = Honest();
  spec.status = 1;
  Save(t, "revoked", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.status = 2;
  spec.nonce.clear();
  Save(t, "unknown_no_nonce", Tagged(0, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.nextUpdate = 0;
  Save(t, "no_next_update", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.nonce.clear();
  Save(t, "nonce_not_returned", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.nonce.assign(16, 0xA5);
  Save(t, "another_nonce", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.nextUpdate = kThisUpdate + 3600;
  Save(t, "stale", Tagged(nonce, testing::OcspAnswer(spec)));
  // Times with a fraction of a second, which OpenSSL does not compare with
  // its clock.
  spec.thisUpdateFraction = spec.nextUpdateFraction = true;
  Save(t, "stale_with_fractions", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.thisUpdateFraction = spec.nextUpdateFraction = true;
  Save(t, "good_with_fractions", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.thisUpdate = kNextUpdate;
  spec.nextUpdate = kNextUpdate + 3600;
  Save(t, "this_update_to_come", Tagged(nonce, testing::OcspAnswer(spec)));
  spec = Honest();
  spec.cert = Of(kOcspResponder);
  Save(t, "about_another_certificate", Tagged(nonce, testing::OcspAnswer(spec)));

  const testing::Authority other =
      testing::Authority::Root({{{"C", "US"}, {"O", "Fuzz"}, {"CN", "Fuzz Other Signer"}}, 9}, 150);
  spec = Honest();
  spec.signerCert = other.der();
  spec.signerKey = other.privateKey();
  const Seed byAnother = testing::OcspAnswer(spec);
  Save(t, "signed_by_another", Tagged(nonce, byAnother));
  // Signed again by the target, the same answer counts.
  Save(t, "signed_again", Tagged(nonce | kOcspModeSignedAgain, byAnother));
  spec = Honest();
  spec.responderByKey = true;
  Save(t, "good_by_key_id", Tagged(nonce, testing::OcspAnswer(spec)));
  spec.status = 1;
  Save(t, "signed_again_by_key_id", Tagged(nonce | kOcspModeSignedAgain, testing::OcspAnswer(spec)));

  // OCSPResponse { responseStatus tryLater }, no body.
  Save(t, "try_later", Tagged(nonce, Seed{0x30, 0x03, 0x0A, 0x01, 0x03}));
}

}  // namespace guard::seeds
