// The LDAP directory as the administration program sees it.
//
// This build carries no directory client, so every directory step (the
// connection check, the directory settings, publishing and removing public
// keys) answers as a system whose directory settings are "NONE": 1099, the
// directory switched off, which every caller handles as its own case.
#pragma once

#include "core/status.h"

namespace guard::admin {

inline int DirectoryStatus() { return kLdapNotConfigured; }

}  // namespace guard::admin
