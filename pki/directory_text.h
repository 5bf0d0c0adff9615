// Texts of the public-key directory: the hexadecimal form every attribute
// value takes, and the escaping that keeps a user id from changing the
// meaning of an entry name (RFC 4514) or of a search filter (RFC 4515).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.h"

extern "C" {

// Two lower-case hexadecimal digits per byte, high nibble first, no
// separator and no terminator; *HexStringOutLen = 2 * BinaryInLen. 0, or
// 1082 for a missing buffer or a negative length.
int ConvertBinaryToHexString(const unsigned char* BinaryIn, int BinaryInLen, char* HexStringOut,
                             int* HexStringOutLen);
// The bytes of lower-case hexadecimal text; *BinaryOutLen (capacity in,
// bytes written out). 1089 for an odd number of digits or a character that
// is no lower-case hexadecimal digit, 1030 with the size needed when the
// output is too small; nothing past the input or the output is touched.
int ConvertHexStringToBinary(const char* HexStringIn, int HexStringInLen, unsigned char* BinaryOut,
                             int* BinaryOutLen);

}  // extern "C"

namespace guard::directory {

std::string HexOf(Bytes bytes);
// Decodes `hex` into `out` (which must hold hex.size() / 2 bytes); false for
// text that ConvertHexStringToBinary refuses.
bool DecodeHex(std::string_view hex, MutableBytes out);

// A user id as the value of an entry name's attribute: the characters RFC
// 4514 reserves, a leading blank or '#', a trailing blank, '=' and every
// byte outside printable ASCII are escaped; a plain id comes out unchanged.
std::string EscapeNameValue(std::string_view value);
// A value for an equality search filter, escaped by RFC 4515: '*', '(',
// ')', '\', NUL and every byte outside printable ASCII become \xx.
std::string EscapeFilterValue(std::string_view value);

}  // namespace guard::directory
