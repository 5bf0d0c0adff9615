// Certificates in signed messages: embedding the signer's chain when a
// message is signed, and accepting a signer unknown to the user-key database
// through the chain its message carries. Both go through one replaceable
// service; the one installed by default embeds nothing (the system's
// behaviour with embedding set to NEVER) and validates no embedded chain.
#pragma once

#include "platform/certs/certc.h"
#include "protect/cert_options.h"

namespace guard {

class CertificateEmbedding {
 public:
  virtual ~CertificateEmbedding() = default;
  // Writes the certificate table (in wire order) and the DER certificates
  // into `buffer` (capacity in `*bufLen`); sets `*bufLen` to the bytes used
  // and `*tableLen` to the table's length, both 0 when nothing is embedded.
  virtual int EmbedCerts(CERTC_CTX ctx, const CERT_OPTIONS* options, const char* user_id, unsigned char* buffer,
                         long* bufLen, long* tableLen) = 0;
  // Validates the embedded chain, registers the signer and checks the
  // signature (or, with HMAC, the wrapped HMAC key and the HMAC) with it.
  virtual int VerifySignatureUsingEmbeddedCerts(CERTC_CTX ctx, const unsigned char* dataBuffer, long dataBufferLen,
                                                const unsigned char* signature, long signatureLen,
                                                int signatureAlgorithm, int trustLevel, int verifyLevel,
                                                const unsigned char* certificates, long certTblLen,
                                                const unsigned char* HMAC, long HMACLen) = 0;
};

// The service in use; never NULL.
CertificateEmbedding& Embedding();
// Installs a service; NULL restores the default.
void SetCertificateEmbedding(CertificateEmbedding* embedding);

}  // namespace guard
