/* sign_and_seal: signs a message as one user, seals it for another, and
 * analyses both results back to the plain message.
 *
 *   sign_and_seal SIGNER SIGNER-PASSWORD RECIPIENT RECIPIENT-PASSWORD
 *
 * Build against the installed tree:
 *   cc -std=c11 -I/opt/pelorine/include/pelorine -o sign_and_seal sign_and_seal.c \
 *      -L/opt/pelorine/lib -lguard_api -Wl,-rpath,/opt/pelorine/lib
 */
#include <guard_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports a failed call with the text of its status; returns the status. */
static int check(const char* what, int rc) {
  if (rc != 0) fprintf(stderr, "%s: %d %s\n", what, rc, PLR_ErrorMsg(rc));
  return rc;
}

/* Shows what the outermost trailer of a protected message says. */
static void describe(const char* what, const unsigned char* msg, PLRLONG len) {
  TRAILER_INFO info;
  PLR_GetTrailerInfo(msg, len, &info);
  printf("%s: %d bytes, trailer type %d, user %s\n", what, (int)len, info.type, info.user_id);
}

/* Removes one trailer after the other, as long as the message has one, and
 * checks that the plain message is what is left. The recipient's password
 * opens an envelope; a signature needs none. Each trailer is read before it
 * is removed: under an envelope, only then does the signature's trailer,
 * and with it the signer, come to light. */
static int analyse(const char* password, const unsigned char* msg, PLRLONG len, const char* plain) {
  unsigned char work[2][4096];
  const unsigned char* in = msg;
  TRAILER_INFO info;
  int removed = 0;
  for (PLR_GetTrailerInfo(in, len, &info); info.type != PLR_TRAILER_NONE; PLR_GetTrailerInfo(in, len, &info)) {
    unsigned char* out = work[removed % 2];
    PLRLONG outLen = (PLRLONG)sizeof work[0];
    int rc = check("PLR_Analyze", PLR_Analyze(password, in, len, out, &outLen));
    if (rc != 0) return rc;
    printf("removed: trailer type %d, %s %s\n", info.type, info.type == PLR_TRAILER_SIGNED ? "signed by" : "for",
           info.user_id);
    in = out;
    len = outLen;
    removed++;
  }
  printf("analysed: %d trailer(s) removed, \"%.*s\"\n", removed, (int)len, (const char*)in);
  return len == (PLRLONG)strlen(plain) && memcmp(in, plain, (size_t)len) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s SIGNER SIGNER-PASSWORD RECIPIENT RECIPIENT-PASSWORD\n", argv[0]);
    return 2;
  }
  const char *signer = argv[1], *signerPassword = argv[2], *recipient = argv[3], *recipientPassword = argv[4];
  const char* plain = "order 42: 3 crates of pears";
  const PLRLONG plainLen = (PLRLONG)strlen(plain);

  /* Every thread that protects or analyses messages creates its context
   * first. All zeros: a new message key for every message. */
  PLR_APICONTEXT context;
  memset(&context, 0, sizeof context);
  if (check("PLR_CreateAPIContext", PLR_CreateAPIContext(&context)) != 0) return 1;

  /* Ask for the length first: no buffer and capacity 0 give 1030 and the
   * length needed. */
  PLRLONG signedLen = 0;
  int rc = PLR_Sign(signer, signerPassword, plain, plainLen, NULL, &signedLen);
  printf("signing needs %d bytes (status %d: %s)\n", (int)signedLen, rc, PLR_ErrorMsg(rc));
  unsigned char* signedMsg = malloc((size_t)signedLen);
  if (signedMsg == NULL) return 1;
  rc = check("PLR_Sign", PLR_Sign(signer, signerPassword, plain, plainLen, signedMsg, &signedLen));
  if (rc == 0) describe("signed", signedMsg, signedLen);
  if (rc == 0) rc = analyse("", signedMsg, signedLen, plain);
  free(signedMsg);

  /* Sign, then seal the signed message for the recipient (no delimiters:
   * the whole message is enveloped; NULL format: "MQSTR   "). */
  unsigned char sealed[4096];
  PLRLONG sealedLen = (PLRLONG)sizeof sealed;
  if (rc == 0) {
    rc = check("PLR_SignThenEncrypt", PLR_SignThenEncrypt(signer, signerPassword, recipient, plain, plainLen,
                                                          sealed, &sealedLen, NULL, NULL, NULL));
  }
  if (rc == 0) describe("sealed", sealed, sealedLen);
  if (rc == 0) rc = analyse(recipientPassword, sealed, sealedLen, plain);

  /* Only the recipient's password opens the envelope. */
  if (rc == 0) {
    unsigned char out[4096];
    PLRLONG outLen = (PLRLONG)sizeof out;
    int wrong = PLR_Analyze("not-the-password", sealed, sealedLen, out, &outLen);
    printf("with a wrong password: %d %s\n", wrong, PLR_ErrorMsg(wrong));
  }

  PLR_DestroyAPIContext(&context);
  return rc == 0 ? 0 : 1;
}
