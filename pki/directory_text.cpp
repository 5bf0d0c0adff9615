/*
 * Converts bytes to lower-case hexadecimal and back, and escapes text for entry names and search
 * filters. The C functions at the end check pointers and lengths and turn outcomes into status
 * codes; the conversion itself is done by WriteHex and DecodeHex, which the C++ functions share.
 * No state is kept between calls.
 */
#include "pki/directory_text.h"

#include "core/status.h"

namespace guard::directory {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Upper-case digits give -1 as well, so a byte string has just one accepted text.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte 0x2a, a star, comes out as \2a.
void AppendEscapedByte(std::string& out, unsigned char c) {
  out += '\\';
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Two digits per byte at `out`, which holds twice the bytes.
void WriteHex(Bytes bytes, char* out) {
  for (uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 15];
  }
}

}  // namespace

std::string HexOf(Bytes bytes) {
  // Sized first, because WriteHex does not check its room.
  std::string hex(bytes.size() * 2, '\0');
  WriteHex(bytes, hex.data());
  return hex;
}

bool DecodeHex(std::string_view hex, MutableBytes out) {
  if (hex.size() % 2 != 0 || out.size() < hex.size() / 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = Nibble(hex[i]);
    const int low = Nibble(hex[i + 1]);
    // Bytes before the bad digit are already in `out`, so after false its content must not be
    // used.
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::string EscapeNameValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // A lone blank is both first and last and is escaped once; inner blanks stay as they are.
    const bool edgeBlank = c == ' ' && (i == 0 || i + 1 == value.size());
    if (!IsPrintableAscii(c)) {
      AppendEscapedByte(out, c);
    } else if (std::string_view(",+\"\\<>;=").find(static_cast<char>(c)) != std::string_view::npos || edgeBlank ||
               (i == 0 && c == '#')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Here the special characters turn into hexadecimal too: "a*" becomes "a\2a" and matches a
    // real star, not any ending.
    if (!IsPrintableAscii(c) || c == '*' || c == '(' || c == ')' || c == '\\') {
      AppendEscapedByte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace guard::directory

using namespace guard;

extern "C" int ConvertBinaryToHexString(const unsigned char* BinaryIn, int BinaryInLen, char* HexStringOut,
                                        int* HexStringOutLen) {
  if (BinaryInLen < 0 || (BinaryInLen > 0 && (BinaryIn == nullptr || HexStringOut == nullptr)) ||
      HexStringOutLen == nullptr) {
    return kInvalidParameters;
  }
  // The caller must provide 2 * BinaryInLen characters; HexStringOutLen is output only.
  directory::WriteHex(Bytes(BinaryIn, static_cast<size_t>(BinaryInLen)), HexStringOut);
  *HexStringOutLen = 2 * BinaryInLen;
  return kOk;
}

extern "C" int ConvertHexStringToBinary(const char* HexStringIn, int HexStringInLen, unsigned char* BinaryOut,
                                        int* BinaryOutLen) {
  if (HexStringInLen < 0 || BinaryOutLen == nullptr || *BinaryOutLen < 0 ||
      (HexStringInLen > 0 && (HexStringIn == nullptr || BinaryOut == nullptr))) {
    return kInvalidParameters;
  }
  const std::string_view hex(HexStringIn, static_cast<size_t>(HexStringInLen));
  if (hex.size() % 2 != 0) return kLdapEntryUnauthenticated;
  // Ten digits with room for 4 report 5. The digits themselves are not yet checked here.
  if (static_cast<size_t>(*BinaryOutLen) < hex.size() / 2) {
    *BinaryOutLen = HexStringInLen / 2;
    return kOutputTooShort;
  }
  if (!directory::DecodeHex(hex, MutableBytes(BinaryOut, hex.size() / 2))) return kLdapEntryUnauthenticated;
  *BinaryOutLen = HexStringInLen / 2;
  return kOk;
}
