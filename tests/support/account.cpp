#include "tests/support/account.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace guard::testing {

int Become(const Account& account) {
  if (setgroups(account.groups.size(), account.groups.data()) != 0 ||
      setresgid(account.gid, account.gid, account.gid) != 0 ||
      setresuid(account.uid, account.uid, account.uid) != 0) {
    return 90;
  }
  umask(022);
  return 0;
}

}  // namespace guard::testing
