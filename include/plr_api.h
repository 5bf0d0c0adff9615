// Protected put and get: S_MQPUT protects a plain message with one PLR_
// operation and puts it; S_MQGET gets a protected message, restores its MQ
// format and hands back the plain message. Both take the arguments of MQPUT
// and MQGET with a request record in front and report through the completion
// code and reason: MQ's own when the MQ call ran, otherwise completion code 2
// (1 for a message that failed its analysis and went to the problem queue)
// with the product status as the reason. S_MQGET takes the message in a unit
// of work (the caller's under MQGMO_SYNCPOINT, else its own, ended before it
// returns): with completion code 2 the message is where it was. Each thread
// creates its context with S_MQCreateAPIContext first.
// Valid C and C++.
#pragma once

#include <assert.h>  // static_assert in C
#include <stddef.h>

#include "guard_api.h"
#include "platform/mq/mqi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Operations of S_MQPUT.
MQI_CONSTANTS {
  PLRS_SIGN = 256,
  PLRS_ENCRYPT = 257,
  PLRS_ENCRYPT_RANGES = 258,  // the parts between the delimiters
  PLRS_ENCRYPT_THEN_SIGN = 259,
  PLRS_SIGN_THEN_ENCRYPT = 260,
  PLRS_ENCRYPT_RANGES_THEN_SIGN = 261,
  PLRS_SIGN_THEN_ENCRYPT_RANGES = 262,
  PLRS_ENCRYPT_AT_OFFSETS = 263,  // the given ranges
  PLRS_ENCRYPT_AT_OFFSETS_THEN_SIGN = 264,
  PLRS_SIGN_THEN_ENCRYPT_AT_OFFSETS = 265,
};

// Problem queue of messages that S_MQGET could not analyse.
#define PLRS_PROBLEM_QUEUE "SYSTEM.PELORINE.PROBLEMS"

typedef struct sec_args {
  MQLONG request_id;   // PLRS_*; not read by S_MQGET
  char user_id[48];    // signer; for S_MQGET the user of the multi-trailer analyses, and
                       // on return the user named by the received trailer
  char passw[48];      // password of user_id
  char dest_id[48];    // recipient or recipient pattern of the encrypting requests
  char leftDelim[10];  // delimiters of the delimited-range requests
  char rightDelim[10];
  MQLONG numTrailers;  // S_MQGET: trailers to remove; on return, how many were removed
  RANGE* rangesIn;     // ranges of the offset requests and of the offset analysis
  short numRanges;     // entries of rangesIn; above 0 selects the offset analysis
  RANGE* rangesOut;    // receives where each range lies in the output
} PLRS_ARGS, *PPLRS_ARGS;

void S_MQPUT(PPLRS_ARGS mqArgs, MQHCONN hConn, MQHOBJ HObj, PMQMD pMD, PMQPMO pPO, MQLONG inLen,
             PMQVOID inMsg, PMQLONG pCompCode, PMQLONG pReason);
void S_MQGET(PPLRS_ARGS mqArgs, MQHCONN hConn, MQHOBJ hObj, PMQMD pMD, PMQGMO pGO, MQLONG inSize,
             PMQVOID inMsg, PMQLONG pInLen, PMQLONG pCompCode, PMQLONG pReason);
void S_MQVersion(char* vBuf, int bLen);
const char* S_MQErrorMsg(int errCode);
int S_MQCreateAPIContext(PPLR_APICONTEXT pContext);
int S_MQDestroyAPIContext(PPLR_APICONTEXT pContext);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(offsetof(PLRS_ARGS, user_id) == 4 && offsetof(PLRS_ARGS, leftDelim) == 148 &&
                  offsetof(PLRS_ARGS, numTrailers) == 168,
              "request record: 32-bit numbers and fixed text fields");
