// In-place conversion of 32-bit and 16-bit numbers between host order and
// the big-endian order of every record we write to a message, a file or a
// socket. A record is wholly in wire order or wholly in host order at any
// time: callers convert each numeric field just before writing it and just
// after reading it. The pointers need no particular alignment.
#pragma once

extern "C" {
// Four bytes holding a host-order 32-bit value become its big-endian image.
void LongToString(void* value);
// Four bytes holding a big-endian image become the host-order 32-bit value.
void StringToLong(void* bytes);
// The same for 16-bit values.
void ShortToString(void* value);
void StringToShort(void* bytes);
}
