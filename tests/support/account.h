// Another account for the rest of a (child) process: tests run as root and
// show what a second member of a group, or a user outside it, may do. No
// names are needed: ids are enough.
#pragma once

#include <sys/types.h>

#include <vector>

namespace guard::testing {

struct Account {
  uid_t uid;
  gid_t gid;                   // its primary group, of its own
  std::vector<gid_t> groups;   // the groups it is a member of besides
};

// Becomes `account` with a login's usual mask (022): the group's rights come
// from the programs, not the mask. 0, or 90 when the change failed.
int Become(const Account& account);

}  // namespace guard::testing
