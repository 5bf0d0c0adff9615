// The OCSP checks of the revocation checker of message protection
// (protect/revocation.h): each data area reads its OCSP settings on first
// use, and a check in force asks the responders about the user or the
// embedded chain.
#include <vector>

#include "core/area_lookup.h"
#include "core/bytes.h"
#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/ocsp_checker.h"
#include "pki/ocsp_request.h"
#include "pki/ocsp_settings.h"

namespace guard {
namespace {

class OcspRevocation {
 public:
  int CheckUser(const char* user_id) {
    std::optional<CertificateArea> area;
    if (int rc = CheckInForce(area); rc != kCheck) return rc;
    OCSP_PLIST plist{};
    plist.cert_flag1 = OCSP_VALIDATE_USER;
    plist.Validate = const_cast<char*>(user_id);
    return Ask(*area, plist);
  }

  // The table comes in the order a message carries it (big-endian); the
  // check reads it in host order.
  int CheckEmbeddedChain(Bytes table, Bytes chain) {
    std::optional<CertificateArea> area;
    if (int rc = CheckInForce(area); rc != kCheck) return rc;
    if (table.empty() || table.size() % kCertTableEntrySize != 0 ||
        table.size() / kCertTableEntrySize > kMaxEmbeddedCertificates)
      return kInvalidCertTable;
    std::vector<uint8_t> host(table.size());
    ByteReader wire(table);
    for (size_t at = 0; at < host.size(); at += kCertTableEntrySize) {
      CERT_TABLE entry{};
      if (!wire.ReadI32(entry.offset) || !wire.ReadI32(entry.length) || !wire.ReadI32(entry.trustFlag) ||
          !wire.ReadI32(entry.AVAFlag))
        return kInvalidCertTable;
      PutTableEntry(host.data() + at, entry);
    }
    OCSP_PLIST plist{};
    plist.cert_flag1 = OCSP_VALIDATE_TABLE;
    plist.Validate = host.data();
    plist.cert_count = static_cast<long>(host.size() / kCertTableEntrySize);
    plist.certChain = chain.data();
    plist.certChainLen = static_cast<long>(chain.size());
    return Ask(*area, plist);
  }

 private:
  // Not a status: the settings ask for a check.
  static constexpr int kCheck = -1;

  // The calling thread's (or channel's) area into `found` and its options,
  // read on first use: a failure is returned every time until the settings
  // are right.
  static int CheckInForce(std::optional<CertificateArea>& found) {
    if (int rc = AreaLookup<CertificateArea>::Find(1, found); rc != kOk) return rc;
    CertificateArea& area = *found;
    if ((area.OCSPOpts.ContinueFlag & kOcspInitialised) == 0) {
      const int debug = static_cast<int>(area.KeyReuseData.KeyPLRExitDebug);
      if (int rc = InitOcspOptions(area, area.ctx, debug, nullptr); rc != kOk) return rc;
    }
    return OcspCheckInForce(area) ? kCheck : kOk;
  }

  static int Ask(CertificateArea& area, OCSP_PLIST& plist) {
    OCSP_RESULT result{};
    CERT_REVOCATION revocation{};
    return OCSPSrvRequest(nullptr, area.ctx, &plist, &area.OCSPOpts, &result, &revocation);
  }
};

OcspRevocation g_checker;

}  // namespace

int OcspCheckUser(const char* user_id) { return g_checker.CheckUser(user_id); }

int OcspCheckEmbeddedChain(Bytes table, Bytes chain) { return g_checker.CheckEmbeddedChain(table, chain); }

}  // namespace guard
