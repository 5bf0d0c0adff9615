// Reading the public-key directory: one entry by name, checked against its
// own digests and its subject name, with the administrator signature that
// applies to it; the check of that signature; and the connection test of
// the administration program. The reader binds anonymously and never sends
// credentials.
#pragma once

#include <string_view>

#include "core/bytes.h"
#include "core/status.h"
#include "pki/directory_entry.h"

extern "C" {

// The entry `SubjectName` (a user id, or the hexadecimal key of a CA
// certificate or CRL entry): the public key, the attribute record, the
// administrator signature that applies and the certificate (length 0 when
// the entry has none), each buffer with its capacity in and length out.
// 0; 32 when there is no such entry (silently), or when what stands at the
// name is no key entry of that name (logged); 1099 without a directory
// (silently); 1102; 1168 (logged) when the server does not hold the users'
// container; 1087 when the server cannot be reached; 1169 when TLS was
// asked for and failed; 1170 (logged) for an answer past its bounds; 1088,
// 1089 or 1030 (ReadEntry; the size needed in the length of the buffer that
// is too small); another LDAP result. Every output is cleared first.
int ReadPublicKeyFromLDAP(const char* SubjectName, unsigned char* PublicKeyDER, int* PublicKeyDERLen,
                          PLRPUBLICKEYATTRIBUTES* PKAttributes, unsigned char* AdminSignature, int* AdminSignatureLen,
                          unsigned char* pelorineSubjectCertDER, int* pelorineSubjectCertDERLen);

}  // extern "C"

namespace guard::directory {

// The largest certificate or CRL the system takes from the directory.
inline constexpr size_t kCertificateRoom = 1 << 20;

// ReadPublicKeyFromLDAP into an entry; `needed` tells which value was too
// long for `room` and how long it is.
int ReadDirectoryEntry(std::string_view name, const EntryRoom& room, DirectoryEntry& entry, EntryRoom& needed);

// Checks the entry's administrator signature with a public key: over the
// whole record when it covers the flags, else over its first 120 bytes.
// 0, 1026, 1027 or a toolkit status.
int VerifyEntrySignature(const DirectoryEntry& entry, Bytes publicKey, int modulusBits);

// Logs whether the directory can be reached and bound with the stored
// login; `address` and `port` receive the settings. 0; 1099 (with the
// "not required" line only when the settings say NONE: unset settings are a
// system without directory, and silent); 1102; -1 when the server cannot be
// reached; the login's or the bind's failure.
int CheckLDAPConnection(const char** address, int* port);

}  // namespace guard::directory
