// OCSP settings and initialisation: the settings of revocation checking by
// OCSP, read once per data area (per thread for applications, per channel
// inside the exits) into its options, with the responders they describe; and
// the line writer of the OCSP units.
#pragma once

#include "pki/area_view.h"
#include "pki/ocsp_opts.h"

extern "C" {

// Initialises the calling thread's (in the exits the channel's) options once:
// 0 when OCSP is off or set up (*ReasonCode 4 when it was already), else the
// failure, and the next call reads the settings again. *pOpts receives the
// options' address. `debugFlag` 1 logs the settings read.
int OCSPSrvInit(int* ReasonCode, CERTC_CTX ctx, POCSP_OPTS* pOpts, int debugFlag);
// Logs `sLogmsg` with a line end, or with " Status=<n>:<text>" and a line end
// for a status other than 0 and 1148. The last three arguments are not used.
void OCSPLogmsg(CERTC_CTX ctx, const char* sLogmsg, int iStatus, int iStatusType, const char* sCallerSource,
                const char* sCallerLine);
// Copies at most `iFoldLen` characters of `sSource` upper-cased and ends the
// copy with a zero byte: `sFolded` holds `iFoldLen` + 1 bytes.
void OCSPFoldMem(char* sFolded, const char* sSource, int iFoldLen);

}  // extern "C"

namespace guard {

inline constexpr int kOcspInternalError = 1148;
inline constexpr int kOcspSettingInvalid = 1152;
inline constexpr int kOcspCacheHit = 1153;
inline constexpr int kOcspCacheMiss = 1154;
inline constexpr int kOcspCacheError = 1155;

// OCSP_OPTS.Flag bits.
inline constexpr unsigned char kOcspNoCaching = 0x01;
inline constexpr unsigned char kOcspRetentionGiven = 0x02;
inline constexpr unsigned char kOcspScopeSet = 0x04;
inline constexpr unsigned char kOcspScopeGlobal = 0x10;
inline constexpr unsigned char kOcspScopeChannel = 0x20;
inline constexpr unsigned char kOcspSettingGiven = 0x40;
// OCSP_OPTS.Flag2 bits.
inline constexpr unsigned char kOcspResponderLoaded = 0x10;
inline constexpr unsigned char kOcspRequestsSigned = 0x40;
inline constexpr unsigned char kOcspRequestorNone = 0x80;
// OCSP_OPTS.ContinueFlag: initialisation completed.
inline constexpr unsigned char kOcspInitialised = 0x80;
// The data area's OCSPFlag: the channel's exit data asked for OCSP (letter V).
inline constexpr unsigned char kOcspChannelAsked = 0x40;
// OCSPSrvInit's reason when the options were initialised already.
inline constexpr int kOcspOptionsReused = 4;

// Logs a failing step with OCSPLogmsg; returns `rc`.
int OcspLogged(CERTC_CTX ctx, const char* step, int rc);
// OCSPSrvInit on a given area.
int InitOcspOptions(CertificateArea& area, CERTC_CTX ctx, int debugFlag, int* reason);
// True when the area's options ask protection operations to check: scope
// GLOBAL, or CHANNEL in a channel whose exit data asked for OCSP.
bool OcspCheckInForce(const CertificateArea& area);

}  // namespace guard
