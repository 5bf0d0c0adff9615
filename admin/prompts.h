// Prompts of the administration program: administrator, user and directory
// credentials, user IDs for the list-driven actions, yes/no confirmations.
//
// Entries that are too long for their field are refused with 1043 and a
// message, never cut; every entry is wiped once copied into the caller's field.
#pragma once

#include "admin/fixed_text.h"

namespace guard::admin {

using IDText = FixedText<47>;
using PasswordText = FixedText<19>;

// "Admin ID: " and "Admin Password: ". 0, or the first failed entry's status.
int GetAdminInfo(IDText& id, PasswordText& password);
// "User ID: " and "Password: ", for a user changing the own password.
int GetPasswInfo(IDText& id, PasswordText& password);
// "Password: " only.
int GetPasswInfoOnly(PasswordText& password);
// The directory update ID and its password, entered twice; 1042 when the two
// entries differ, else the status of the verification entry.
int GetLDAPInfo(IDText& id, PasswordText& password);

// One user ID of a list the operator ends with "/x", and for additions
// (action 4) the user's new password. 1543 at the end of the list, also when
// the input has ended; a failed password entry is returned.
int GetUserInfo(IDText& id, PasswordText& password, int action);

// Asks a yes/no question: 0 for an answer beginning with y or Y, else 1044
// "Cancelled by user" (a failed entry or the end of input included).
int Confirm(const char* prompt);

// True when standard input has nothing more to give: a pipe or terminal
// whose other end is closed, or a file read to its end.
bool InputEnded();

}  // namespace guard::admin
