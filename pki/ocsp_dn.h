// The distinguished names of the OCSP settings: "cn=Resp,o=Org,c=US" turned
// into a name object whose DER finds the certificate with that subject.
#pragma once

#include <string_view>
#include <vector>

#include "platform/certs/certc.h"

extern "C" {

// Adds to `nameObject` one attribute for each row of the attribute table
// (c, dnQualifier, serialNumber, st, l, o, ou, cn, title, street,
// postalCode, sn, givenName, initials, generationQualifier, dc, e, name)
// that a component of `sDN` names: in table order, whatever the order of the
// text, each row at most once (its first component). A component is the
// text between commas with the blanks around it removed; it names a row
// when it begins with the row's keyword and "=" (any case), so "c=" is
// never found inside "dc=". 0, 1152 when no component names a row, or the
// toolkit's status of an attribute that could not be added.
int OCSPParseDN(CERTC_CTX ctx, const char* sDN, NAME_OBJ nameObject);

}  // extern "C"

namespace guard {

// The comma-separated items of a setting's text, without the blanks around
// them.
std::vector<std::string_view> CommaItems(std::string_view text);

}  // namespace guard
