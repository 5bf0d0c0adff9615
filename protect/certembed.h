// Certificates in signed messages: embedding the signer's chain when a
// message is signed, and accepting a signer unknown to the user-key database
// through the chain its message carries. Both go through one replaceable
// service. The certificate services install theirs as the default when the
// library loads; without them nothing is embedded (the system's behaviour
// with embedding set to NEVER) and no embedded chain is accepted.
#pragma once

#include "core/bytes.h"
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
  // Validates the embedded chain of the message signed by `signer`,
  // registers the signer and checks the signature (or, with HMAC, the
  // wrapped HMAC key and the HMAC) with it. `certificateArea` is the table
  // (`certTblLen` bytes, wire order) followed by the certificates, up to the
  // trailer.
  virtual int VerifySignatureUsingEmbeddedCerts(CERTC_CTX ctx, const char* signer, Bytes data, Bytes signature,
                                                int signatureAlgorithm, int trustLevel, int verifyLevel,
                                                Bytes certificateArea, size_t certTblLen, Bytes hmac) = 0;
};

// The service in use; never NULL.
CertificateEmbedding& Embedding();
// Installs a service; NULL restores the default.
void SetCertificateEmbedding(CertificateEmbedding* embedding);
// Makes a service the default (NULL: the one that embeds nothing) and
// installs it.
void SetDefaultCertificateEmbedding(CertificateEmbedding* embedding);

}  // namespace guard
