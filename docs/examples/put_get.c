/* put_get: puts a message signed by one user and sealed for another on a
 * queue with S_MQPUT, and gets it back as the recipient with S_MQGET.
 *
 *   put_get QMGR QUEUE SIGNER SIGNER-PASSWORD RECIPIENT RECIPIENT-PASSWORD
 *
 * Build against the installed tree:
 *   cc -std=c11 -I/opt/pelorine/include/pelorine -o put_get put_get.c \
 *      -L/opt/pelorine/lib -lplr_api -lguard_api -lplr_mq -Wl,-rpath,/opt/pelorine/lib
 */
#include <plr_api.h>
#include <stdio.h>
#include <string.h>

/* Copies a text into a fixed request field, always terminated. */
static void fill(char* field, size_t size, const char* text) {
  memset(field, 0, size);
  strncpy(field, text, size - 1);
}

/* Reports a failed MQ or wrapper call on a line of its own (the wrappers'
 * diagnostics on standard output end without a line end); returns its
 * completion code. */
static MQLONG report(const char* what, MQLONG cc, MQLONG reason) {
  if (cc != MQCC_OK) fprintf(stderr, "\n%s: completion %d, reason %d %s\n", what, (int)cc, (int)reason,
                             S_MQErrorMsg((int)reason));
  return cc;
}

static MQLONG put(MQHCONN hconn, MQHOBJ hobj, char** argv, const char* text) {
  PLRS_ARGS args;
  memset(&args, 0, sizeof args);
  args.request_id = PLRS_SIGN_THEN_ENCRYPT;
  fill(args.user_id, sizeof args.user_id, argv[3]);
  fill(args.passw, sizeof args.passw, argv[4]);
  fill(args.dest_id, sizeof args.dest_id, argv[5]);
  MQMD md = {MQMD_DEFAULT};
  memcpy(md.Format, MQFMT_STRING, sizeof md.Format);
  MQPMO pmo = {MQPMO_DEFAULT};
  MQLONG cc, reason;
  S_MQPUT(&args, hconn, hobj, &md, &pmo, (MQLONG)strlen(text), (PMQVOID)text, &cc, &reason);
  memset(args.passw, 0, sizeof args.passw);
  return report("S_MQPUT", cc, reason);
}

/* Gets the message under syncpoint and ends the unit of work once it is
 * used: completion 2 left the message where it was, so back out and it is
 * there for the next get; otherwise it was delivered (or, completion 1, went
 * to the problem queue), so commit. A program that ends before it commits
 * loses nothing either: the message goes back to its queue. */
static MQLONG get(MQHCONN hconn, MQHOBJ hobj, char** argv) {
  PLRS_ARGS args;
  memset(&args, 0, sizeof args);
  fill(args.user_id, sizeof args.user_id, argv[5]);
  fill(args.passw, sizeof args.passw, argv[6]);
  args.numTrailers = 2; /* the signature and the envelope */
  MQMD md = {MQMD_DEFAULT};
  MQGMO gmo = {MQGMO_DEFAULT};
  gmo.Options = MQGMO_WAIT | MQGMO_SYNCPOINT;
  gmo.WaitInterval = 2000;
  char body[1024];
  MQLONG length = 0, cc, reason;
  S_MQGET(&args, hconn, hobj, &md, &gmo, (MQLONG)sizeof body, body, &length, &cc, &reason);
  memset(args.passw, 0, sizeof args.passw);
  if (report("S_MQGET", cc, reason) == MQCC_OK) {
    printf("got \"%.*s\", %d trailers removed, outer trailer for %s\n", (int)length, body, (int)args.numTrailers,
           args.user_id);
  }
  const int used = cc != MQCC_FAILED;
  MQLONG endCc, endReason;
  (used ? MQCMIT : MQBACK)(hconn, &endCc, &endReason);
  if (report(used ? "MQCMIT" : "MQBACK", endCc, endReason) != MQCC_OK) cc = MQCC_FAILED;
  return cc;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s QMGR QUEUE SIGNER SIGNER-PASSWORD RECIPIENT RECIPIENT-PASSWORD\n", argv[0]);
    return 2;
  }
  PLR_APICONTEXT context;
  memset(&context, 0, sizeof context);
  int rc = S_MQCreateAPIContext(&context);
  if (rc != 0) {
    fprintf(stderr, "S_MQCreateAPIContext: %d %s\n", rc, S_MQErrorMsg(rc));
    return 1;
  }
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc, reason;
  MQCONN(argv[1], &hconn, &cc, &reason);
  if (report("MQCONN", cc, reason) == MQCC_OK) {
    MQOD od = {MQOD_DEFAULT};
    strncpy(od.ObjectName, argv[2], sizeof od.ObjectName);
    MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF, &hobj, &cc, &reason);
    cc = report("MQOPEN", cc, reason);
  }
  if (cc == MQCC_OK) cc = put(hconn, hobj, argv, "order 43: 7 crates of plums");
  if (cc == MQCC_OK) cc = get(hconn, hobj, argv);
  MQLONG ignored;
  if (hobj != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn, &hobj, MQCO_NONE, &ignored, &reason);
  if (hconn != MQHC_UNUSABLE_HCONN) MQDISC(&hconn, &ignored, &reason);
  S_MQDestroyAPIContext(&context);
  return cc == MQCC_OK ? 0 : 1;
}
