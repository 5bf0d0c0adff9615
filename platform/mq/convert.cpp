#include "platform/mq/convert.h"

namespace guard::mq {
namespace {

constexpr MQLONG kUsAscii = 367;
constexpr MQLONG kLatin1 = 819;
constexpr MQLONG kUtf8 = 1208;

bool Known(MQLONG ccsid) { return ccsid == kUsAscii || ccsid == kLatin1 || ccsid == kUtf8; }

// Reads one character; false on a byte sequence the set does not allow.
bool Decode(MQLONG ccsid, Bytes in, size_t& pos, uint32_t& cp) {
  uint8_t b = in[pos++];
  if (ccsid != kUtf8 || b < 0x80) {
    cp = b;
    return ccsid != kUsAscii || b < 0x80;
  }
  size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || b >= 0xF8 || pos + extra > in.size()) return false;
  cp = b & (0x3F >> extra);
  for (size_t i = 0; i < extra; ++i) {
    uint8_t c = in[pos++];
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  return cp >= kMin[extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

bool Encode(MQLONG ccsid, uint32_t cp, std::vector<uint8_t>& out) {
  if (ccsid == kUsAscii || ccsid == kLatin1) {
    if (cp >= (ccsid == kUsAscii ? 0x80u : 0x100u)) return false;
    out.push_back(static_cast<uint8_t>(cp));
    return true;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<uint8_t>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
  }
  return true;
}

}  // namespace

bool ConvertText(MQLONG from_ccsid, MQLONG to_ccsid, Bytes in, std::vector<uint8_t>& out) {
  out.clear();
  if (!Known(from_ccsid) || !Known(to_ccsid)) return false;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    uint32_t cp = 0;
    if (!Decode(from_ccsid, in, pos, cp) || !Encode(to_ccsid, cp, out)) return false;
  }
  return true;
}

}  // namespace guard::mq
