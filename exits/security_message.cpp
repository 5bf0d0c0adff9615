/*
 * Converts the security record to and from its wire form field by field, 4 + 4 + 16 + 16 = 40
 * bytes, and tells from a protected message's trailer whether its sender signs or envelopes
 * outermost.
 */
#include "exits/security_message.h"

#include "core/status.h"
#include "protect/analyze.h"
#include "protect/trailer.h"

namespace guard::exits {

int ReadSecMsg(Bytes wire, PLRSECMSG& msg) {
  if (wire.size() != kSecMsgSize) return kSecurityMessageSequenceInvalid;
  ByteReader r(wire);
  int32_t version = 0;
  int32_t sequence = 0;
  // The fields gather in a local record, so a failed read leaves the caller's msg as it was.
  PLRSECMSG read{};
  if (!r.ReadI32(version) || !r.ReadI32(sequence) || !r.ReadBytes(read.RandomNumber1, kRandomNumberSize) ||
      !r.ReadBytes(read.RandomNumber2, kRandomNumberSize) || !r.empty()) {
    return kSecurityMessageSequenceInvalid;
  }
  read.Version = version;
  read.SecMsgSeqNo = sequence;
  msg = read;
  return kOk;
}

bool WriteSecMsg(const PLRSECMSG& msg, MutableBytes out) {
  if (out.size() != kSecMsgSize) return false;
  ByteWriter w(out);
  return w.WriteI32(msg.Version) && w.WriteI32(msg.SecMsgSeqNo) &&
         w.WriteBytes(msg.RandomNumber1, kRandomNumberSize) && w.WriteBytes(msg.RandomNumber2, kRandomNumberSize);
}

int PartnerVersionOf(Bytes message, long& version) {
  TRAILER tr = EmptyTrailer();
  const int rc = GetTrailer(kAnchorNode, message.data(), static_cast<long>(message.size()), &tr);
  if (rc != kOk) return rc;
  // Every type other than signed counts as enveloped outermost; when GetTrailer fails, version
  // keeps its old value.
  version = tr.type == kTypeSigned ? kPartnerSignsOutside : kPartnerEnvelopesOutside;
  return kOk;
}

}  // namespace guard::exits
