#include "protect/cluster.h"

#include <cstring>
#include <optional>

#include "core/status.h"

namespace guard {

int ConvertClusterTrailer(const char* user_id, Bytes message, TRAILER& tr, std::vector<uint8_t>& body) {
  const int32_t count = tr.u.clus_tr.nDestinationIDs;
  const int16_t nRanges = tr.u.clus_tr.nRanges;
  if (count <= 0 || !user_id || user_id[0] == '\0') return kUserNotFound;
  if (tr.length < 0 || static_cast<size_t>(tr.length) > message.size()) return kInvalidTrailer;

  const size_t sectionsEnd = message.size() - static_cast<size_t>(tr.length);
  const size_t sectionsSize = static_cast<size_t>(count) * kSectionSize;
  if (sectionsSize > sectionsEnd) return kInvalidTrailer;
  const size_t sectionsStart = sectionsEnd - sectionsSize;

  std::optional<RSA_ENCR> mine;
  std::optional<size_t> payloadEnd;
  for (int32_t i = 0; i < count; ++i) {
    RSA_ENCR section;
    const uint8_t* wire = message.data() + sectionsStart + static_cast<size_t>(i) * kSectionSize;
    int rc = SectionToNumbers(std::span<const uint8_t, kSectionSize>(wire, kSectionSize), section);
    if (rc != kOk) return rc;
    rc = ConvertUserIdField(section.user_id, section.chrSetID, tr.ccsid, tr.version);
    if (rc != kOk) {
      if (mine) break;
      return rc;
    }
    if (section.keyLen != static_cast<int32_t>(kInlineBlockSize)) {
      const auto offset = static_cast<size_t>(section.u_encr.keyOffset);
      if (offset > sectionsStart || static_cast<size_t>(section.keyLen) > sectionsStart - offset)
        return kInvalidTrailer;
      if (!payloadEnd) payloadEnd = offset;
    }
    if (std::strcmp(section.user_id, user_id) == 0) mine = section;
  }
  if (!mine) return kUserNotFound;

  const size_t payloadLen = payloadEnd.value_or(sectionsStart);
  body.assign(message.begin(), message.begin() + static_cast<ptrdiff_t>(payloadLen));
  tr.blob_offset = tr.blob_length = 0;
  if (mine->keyLen != static_cast<int32_t>(kInlineBlockSize)) {
    const auto key = message.subspan(static_cast<size_t>(mine->u_encr.keyOffset), static_cast<size_t>(mine->keyLen));
    body.insert(body.end(), key.begin(), key.end());
    tr.blob_offset = static_cast<int32_t>(payloadLen);
    tr.blob_length = mine->keyLen;
    mine->u_encr.keyOffset = 0;
  }
  if (nRanges != 0) {
    tr.type = kTypeRanges;
    tr.u.range_tr.rKey = *mine;
    tr.u.range_tr.nRanges = nRanges;
  } else {
    tr.type = kTypeEnveloped;
    tr.u.rsa_encr_tr = *mine;
  }
  return kOk;
}

}  // namespace guard
