// Console input of user ids, answers and passwords on standard input.
//
// Every prompt reads standard input one byte at a time, without a buffer of
// its own, so that piped answers reach each prompt in turn. End of input ends
// a prompt like a line end.
#pragma once

#include <string_view>

namespace guard {

// The bytes of an ID, whether entered at a prompt or given on a command
// line: every byte but the control characters (below 0x20, and 0x7f), so
// that an ID in UTF-8 or another 8-bit character set is kept byte for byte.
bool IsIdText(std::string_view text);

}  // namespace guard

extern "C" {

// Reads a line of ID bytes (guard::IsIdText) into user_id (size id_len); 0,
// 1040 blank, 1043 too long (cut to id_len - 1 bytes), 1082 when the line
// holds a control character (shown; nothing is kept).
int GetUserID(const char* prompt, char* user_id, int id_len);
// Reads a password with echo off, one asterisk per character; 0, 1041 blank,
// 1043 too long (refused with a message: a cut password would be another
// one than the user chose), 1044 when a signal cut the prompt short.
int EnterPassword(const char* prompt, char* pwd, int pwd_len);
// Reads a new password and its verification; 0, 1041, 1042 when the two
// differ, 1043 when either is too long (nothing is kept).
int GetPassword(const char* prompt, char* passw, int pwLen);

}  // extern "C"
