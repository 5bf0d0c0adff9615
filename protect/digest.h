// The digest of a buffer: MD5 when `digestType` is 1, SHA-1 for any other
// value. `hash` holds 20 bytes; the digest length (16 or 20) goes to `hashLen`.
#pragma once

extern "C" int hashMessage(const unsigned char* SBuf, int SLen, unsigned char* hash, int* hashLen, int digestType);
