// Who vouched for a foreign user: the administrator of another system (or
// this one's) whose directory entry, export message or export file brought
// the user in. Only that administrator changes the user's key afterwards,
// whichever way the change comes.
//
// The record keeps the first bytes of the SHA-1 digest of that
// administrator's id in its reserved bytes (`filler`); they are all zero
// for a user registered before vouchers were kept, who has none.
#pragma once

#include <string_view>

#include "keystore/records.h"

namespace guard {

bool Vouched(const UREC& user);
bool VouchedBy(const UREC& user, std::string_view administrator);
void RecordVoucher(UREC& user, std::string_view administrator);

}  // namespace guard
