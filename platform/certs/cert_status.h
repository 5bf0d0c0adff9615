// The certificate toolkit's status codes (1792..1993) that this layer
// produces. The system relies on five of them by number: 1800 when a
// selection finds nothing, 1838 when no candidate key verifies a signature,
// 1861 when a service is registered already (callers take it as success),
// 1872 when no validating path reaches a trust anchor and 1958 when a
// password does not open a PKCS #12 file (callers ask again). Every failure
// of this layer is one of the situations below, mapped to its code by one
// table.
#pragma once

namespace guard::certs {

enum class Fault {
  kNoMemory,             // an allocation failed
  kNotFound,             // a selection found nothing
  kCertificateEncoding,  // bytes that are not exactly one DER certificate
  kCrlEncoding,          // bytes that are not exactly one DER CRL
  kNameEncoding,         // bytes that are not exactly one DER name
  kNotACertificate,      // the object holds no certificate (or no CRL) to read
  kInvalidSignature,     // no candidate key verifies the signature
  kDuplicateService,     // a service of that type and name is registered already
  kPathNotFound,         // no validating path reaches a trust anchor
  kDatabase,             // the database file could not be read or written
  kDatabaseFormat,       // a file under a database's name that is not one of ours
  kLibraryFailure,       // OpenSSL failed in a way none of the others describes
  kOcspUnreachable,      // no OCSP responder answered within the time-out: an answer is an
                         // HTTP 200 reply of the OCSP type holding one ASN.1 SEQUENCE
  kOcspBadResponse,      // an OCSP answer that is malformed, unsuccessful or silent on the certificate
  kOcspUnverified,       // an OCSP answer not signed by the configured responder, or with another nonce
  kOcspStale,            // an OCSP answer outside its thisUpdate..nextUpdate window
  kPkcs12Encoding,       // bytes that are not a PKCS #12 file this layer reads
  kPkcs12Password,       // the password opens neither the file's MAC nor its encrypted parts
  kPkcs7Encoding,        // bytes that are not exactly one PKCS #7 message of the kind asked for
};

// The toolkit status of `fault`, always within 1792..1993.
int StatusOf(Fault fault);

}  // namespace guard::certs
