// Exit status of the administration program for the status of its run.
#pragma once

namespace guard::admin {

// 0 success (also 1543 and 1545), 2 credentials and input (1028, 1029,
// 1040, 1041, 1042, 1082, 1537), 4 cancelled (1044), 3 anything else.
int ExitStatusFor(int status);

// The status a failed administrator login ends the run with: a failure of
// the database server or of the way to it (a system error, 1544, 1046,
// 1047) as it is, so that it is not taken for a wrong ID or password; any
// other failure as a wrong password (1029).
int LoginFailureStatus(int status);

}  // namespace guard::admin
