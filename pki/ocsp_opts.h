// OCSP settings of one data area, filled once from the environment.
#pragma once

#include "platform/certs/cert_ocsp.h"
#include "platform/certs/certc.h"

extern "C" {

typedef struct OCSP_opts {
  char eyecatch[4];            // "OCSO" once filled
  char Profile[9];             // upper-cased revocation-checking value
  int resp_profile;            // 1 VALICERT, -1 NONE, 0 unset
  unsigned char Scope[9];      // upper-cased scope; "GLOBAL" when unset
  char* pReqId;                // requestor certificate setting (environment text) or NULL
  char* pRespId;               // response certificate setting or NULL
  char* pTransDests;           // transport destinations setting or NULL
  char* pTransProxs;           // transport proxies setting or NULL
  unsigned char Flag;          // setting bits
  unsigned char Flag2;         // certificate bits
  unsigned char ContinueFlag;  // 0x80: initialisation completed
  OCSP_RESPONDER responder;    // the responders, owned by the options; NULL while OCSP is off
  unsigned int TransDestLen;
  unsigned int TransProxLen;
  char* pCacheRet;             // cache retention setting or NULL
  long lCacheRet;              // retention in seconds; 0: no cache
  SERVICE db_handle;           // not kept: each use binds the untrusted database for itself
  char debugFlag;
} OCSP_OPTS, *POCSP_OPTS;

// Frees what the options own; called when their data area is freed.
void ReleaseOCSPOpts(POCSP_OPTS pOpts);

}  // extern "C"
