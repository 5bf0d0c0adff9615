/*
 * Works out the room that protection needs in a client-channel segment, then applies or checks
 * that protection. ProtectSegment and CheckSegment use the same filter on a type byte in the clear
 * header, so the receiving end can tell which segments to check before it undoes anything. Other
 * segments pass through untouched. Neither tests its pointers, so the caller must have verified
 * the buffers and lengths first.
 */
#include "exits/client_exits.h"

#include <cctype>
#include <cstdint>

#include "core/log.h"
#include "core/status.h"
#include "exits/exit_data.h"
#include "exits/node_protection.h"
#include "exits/protection_steps.h"

namespace guard::exits {
namespace {

constexpr size_t kSegmentHeader = 10;
constexpr size_t kSegmentTypeOffset = 9;
constexpr uint8_t kProtectedTypes[] = {0x86, 0x87, 0x95};

// What one step adds at most: a trailer and a 2048-bit signature or key.
constexpr MQLONG kStepSpace = 464;
// Padding of the enveloped data.
constexpr MQLONG kPaddingSpace = 16;
// An embedded certificate, and how many a chain is allowed.
constexpr MQLONG kCertificateSpace = 2048;
constexpr MQLONG kChainCertificates = 4;
constexpr short kEmbedNever = 3;

// Only frequencies 1 and 2 reserve room. A nonzero trust level allows for a whole chain, 4 * 2048
// = 8192 bytes.
MQLONG CertificateSpace(const CERT_OPTIONS& options) {
  if (options.embedFreq <= 0 || options.embedFreq >= kEmbedNever) return 0;
  return options.trustLevel == 0 ? kCertificateSpace : kCertificateSpace * kChainCertificates;
}

bool IsProtectedSegment(const ExitArgs& a) {
  // The type is the header's last byte, index 9, so a 9-byte segment must be turned away before
  // the read.
  if (*a.dataLength <= static_cast<MQLONG>(kSegmentTypeOffset)) return false;
  const uint8_t type = static_cast<const uint8_t*>(a.agentBuffer)[kSegmentTypeOffset];
  for (uint8_t t : kProtectedTypes) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

// With letters A and E, embedding frequency 1 and trust level 0, this gives 2 * 464 + 16 + 2048 =
// 2992.
MQLONG ReservedSpace(const MQCXP& cxp, const PLRDAT& area) {
  MQLONG steps = 0;
  MQLONG signatures = 0;
  for (size_t i = 0; i < kStepPositions; ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(cxp.ExitData[i])));
    if (IsStepLetter(c)) ++steps;
    if (c == 'A') ++signatures;
  }
  // No letter at all means one signature.
  if (steps == 0) steps = signatures = 1;
  return kStepSpace * steps + kPaddingSpace + signatures * CertificateSpace(area.cert_options);
}

void ProtectSegment(const ExitArgs& a) {
  MQCXP& cxp = *a.cxp;
  if (!IsProtectedSegment(a)) return;
  auto* segment = static_cast<uint8_t*>(a.agentBuffer);
  // Saved because MakeSecure may change the length in place, and the refusal below must restore
  // it.
  const MQLONG plain = *a.dataLength;
  int rc = MakeSecure(cxp, a.dataLength, a.agentBufferLength, segment, segment + kSegmentHeader,
                      a.exitBufferLength, a.exitBufferAddr, nullptr, *a.cd);
  // A maximum of zero or less means no limit is applied. The failure code set here reaches
  // ExitResponse through the common error path below.
  if (rc == kOk && cxp.MaxSegmentLength > 0 && *a.dataLength > cxp.MaxSegmentLength) {
    LogFormat("Protected segment of %ld bytes exceeds the maximum segment length of %ld; not sent\n",
              static_cast<long>(*a.dataLength), static_cast<long>(cxp.MaxSegmentLength));
    *a.dataLength = plain;
    cxp.ExitResponse2 = MQXR2_USE_AGENT_BUFFER;
    rc = kOutputTooShort;
  }
  if (rc != kOk) {
    LogFormat("Error from MakeSecure(): %s\n", Z4ErrorMsg(rc));
    cxp.ExitResponse = rc;
  }
}

void CheckSegment(const ExitArgs& a) {
  if (!IsProtectedSegment(a)) return;
  auto* segment = static_cast<uint8_t*>(a.agentBuffer);
  char format[MQ_FORMAT_LENGTH];
  const int rc = CheckSecure(*a.cxp, a.dataLength, a.agentBufferLength, segment, segment + kSegmentHeader,
                             a.exitBufferLength, a.exitBufferAddr, format, *a.cd, nullptr);
  if (rc != kOk) {
    LogFormat("Error from CheckSecure(): %s\n", Z4ErrorMsg(rc));
    a.cxp->ExitResponse = rc;
  }
}

}  // namespace guard::exits
