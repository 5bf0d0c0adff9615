// The certificate services' part of the calling thread's data area (in the
// exits, its channel's): the certificate context, the embedding options, the
// OCSP options and working objects. Found through AreaLookup<CertificateArea>
// (core/area_lookup.h).
#pragma once

#include "pki/ocsp_opts.h"
#include "platform/certs/certc.h"
#include "protect/cert_options.h"
#include "protect/keyreuse.h"

namespace guard {

struct CertificateArea {
  CERTC_CTX& ctx;  // NULL until SetDefaultContext makes it
  const CERT_OPTIONS& cert_options;
  const KEYREUSE& KeyReuseData;  // its KeyPLRExitDebug
  unsigned char& OCSPFlag;
  OCSP_OPTS& OCSPOpts;
  CERT_OBJ& reqCertObj;
  CERT_OBJ& respCertObj;
  LIST_OBJ& destList;
  LIST_OBJ& proxList;
  ITEM& ocspUrl;
  ITEM& ocspCert;
};

}  // namespace guard
