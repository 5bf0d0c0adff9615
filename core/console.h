// Console input of user ids, answers and passwords on standard input.
//
// Every prompt reads standard input one byte at a time, without a buffer of
// its own, so that piped answers reach each prompt in turn. End of input ends
// a prompt like a line end.
#pragma once

extern "C" {

// Reads a line of printable characters (letters, digits, punctuation, blank)
// into user_id (size id_len); 0, 1040 blank, 1043 too long.
int GetUserID(const char* prompt, char* user_id, int id_len);
// Reads a password with echo off, one asterisk per character; 0, 1041 blank,
// 1043 too long, 1044 when a signal cut the prompt short.
int EnterPassword(const char* prompt, char* pwd, int pwd_len);
// Reads a new password and its verification; 0, 1041, 1042 when the two differ.
int GetPassword(const char* prompt, char* passw, int pwLen);

}  // extern "C"
