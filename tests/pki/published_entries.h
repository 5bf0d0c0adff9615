// Entries of the public-key directory as the tests publish them in a real
// slapd: users' entries signed by an administrator's key the test holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/directory_entry.h"
#include "tests/protect/memory_keys.h"

namespace guard::testing {

// A user's entry naming `issuer` as the administrator who signs it. The
// views must outlive the entry.
directory::EntryContent UserEntry(std::string_view id, std::string_view issuer, const KeyPair& pair);

// The entry's name in the directory.
std::string DnOf(const directory::EntryContent& content);

// The LDIF that adds `dn` with one line per value.
std::string Ldif(const std::string& dn, const std::vector<directory::EntryAttribute>& attributes);

// The LDIF of `content` signed by `signer`, after `change` (if any) has
// altered its attributes.
std::string SignedLdif(const directory::EntryContent& content, const KeyPair& signer,
                       const std::function<void(std::vector<directory::EntryAttribute>&)>& change = {});

}  // namespace guard::testing
