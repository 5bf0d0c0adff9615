/* An application in C, built on the installed headers and libraries alone:
 * it calls into each of them and prints what it got. */
#include <guard_api.h>
#include <plr_api.h>
#include <plr_range.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  PLRAPPFIELDS fields;
  char version[120];
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQLONG cc = MQCC_OK;
  MQLONG reason = MQRC_NONE;
  MQMD md = {MQMD_DEFAULT};
  PLRS_ARGS args;
  RANGE range = {0, 4, 0};

  memset(&args, 0, sizeof args);
  args.request_id = PLRS_SIGN;
  args.rangesIn = &range;
  PLR_GetApplicationFields(&fields);
  S_MQVersion(version, (int)sizeof version);
  MQCONN("NO.SUCH.QMGR", &hconn, &cc, &reason);
  printf("trailer %d\n", (int)fields.securityTrailerSize);
  printf("version %s\n", version);
  printf("format [%.8s]\n", md.Format);
  printf("MQCONN %d: %s\n", (int)cc, S_MQErrorMsg((int)reason));
  return 0;
}
