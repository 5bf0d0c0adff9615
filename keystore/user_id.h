// What a user id may be, whichever way it comes in: the administrator's
// registration, a PKCS #12 file, a certificate of a message or of a signed
// certificate file, an export string, the directory. One check for all of
// them, so that an id refused on one way is refused on every other.
//
// An id is 1 to 47 bytes (what a user record holds) of UTF-8 that a log, a
// prompt and a list show as it is: no control character, no Unicode format
// character (zero-width characters, direction overrides), no separator but
// the blank (U+0020), no '*' (which makes an id a pattern of many users).
// A new id must also not look like another user's: equal once ASCII letters
// are folded to one case and blanks are folded (none at the ends, one for a
// run), as the directory, which names entries by id, takes them as equal.
#pragma once

#include <string>
#include <string_view>

#include "keystore/protocol.h"

namespace guard {
class StorageEngine;
}

namespace guard {

// 0 when `id` can be a user id; else 1040 (empty), 1043 (more than 47
// bytes) or 1039 (not UTF-8, or a character above), with `why` saying which
// (never the id itself: that is what could spoof the log).
int CheckUserIdText(std::string_view id, const char** why = nullptr);

// The form in which ids that look alike are equal.
std::string FoldedUserId(std::string_view id);

// CheckUserIdText, then 1038 when the database holds, not `id` itself, but
// a user whose id looks like it; a line says what was refused. Asked by
// every way that brings in an id the database does not hold yet.
int CheckNewUserId(std::string_view id, CLN_HND handle);

// What the database server answers to REQID_LOOKALIKE: a key of `engine`
// whose id looks like `id`'s though it is not `id`, found with `handle`'s
// scan, into `lookAlike`; 1537 when none does or `id`'s own is held.
int FindLookAlikeIn(StorageEngine& engine, CLN_HND handle, const KEY& id, KEY& lookAlike);

}  // namespace guard
