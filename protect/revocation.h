// Revocation checks of message protection. A user's key is refused, for
// signing, sealing, opening and verifying alike, while a CRL registered on
// this system revokes a certificate of it; and before a key is used to
// envelope, range-encrypt, verify or embed, the user (or the embedded chain)
// may also be checked by OCSP. The checks go through one checker, which the
// certificate services install as the default when the library loads. A
// program or library that carries message protection without them has no
// checker: every check then refuses the key, since nobody can tell whether
// it is revoked.
#pragma once

#include "core/bytes.h"

namespace guard {

inline constexpr int kOcspRevoked = 1149;
inline constexpr int kOcspNoAnswer = 1150;
inline constexpr int kOcspUnknown = 1151;

class RevocationChecker {
 public:
  virtual ~RevocationChecker() = default;
  // Whether the CRLs registered on this system let the user's key be used:
  // 0, 1049 while one of them revokes a certificate of it, or a failure.
  virtual int CheckRegistered(const char* user_id) = 0;
  // CheckRegistered, then the result of checking a user id by OCSP in the
  // settings of the calling thread's (or channel's) data area: 0 when no
  // check is in force or the key is good; 1150, 1149, 1151 or a failure.
  virtual int CheckUser(const char* user_id) = 0;
  // The same for the certificate table and chain embedded in a message.
  virtual int CheckEmbeddedChain(Bytes table, Bytes chain) = 0;
};

// The checker in use; never NULL.
RevocationChecker& Revocation();
// Installs the checker of the certificate services; NULL leaves none, and
// every check answers 1151 (status unknown).
void SetDefaultRevocationChecker(RevocationChecker* checker);

// Applies the outcome of a check the callers share: 0 and 1150 go on; 1149
// and 1151 log "<operation> for userid: <id> failed.  Key revoked." and are
// returned; any other code is returned as it is.
int RevocationOutcome(int result, const char* operation, const char* user_id);

}  // namespace guard
