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

// S_MQPUT: protects the `inLen` bytes of `inMsg` with the operation
// mqArgs->request_id (PLRS_*: user_id and passw sign, dest_id is the
// recipient or a pattern ending in '*', leftDelim and rightDelim or
// rangesIn and numRanges give the ranges, rangesOut receives where they
// lie), records the descriptor's Format in the trailer, blanks the Format
// and puts the result with MQPUT on hObj. An output buffer too small is
// enlarged and the operation repeated, up to six times. Outcome: MQPUT's
// completion code and reason; before the put, completion 2 (MQCC_FAILED)
// with the status as reason: 1038 (unknown request id), 1025, a status of
// the PLR_ operation (guard_api.h), or an MQ reason of the CCSID inquiry;
// the descriptor is then unchanged. An `inLen` below 1 puts nothing (0, 0).
void S_MQPUT(PPLRS_ARGS mqArgs, MQHCONN hConn, MQHOBJ HObj, PMQMD pMD, PMQPMO pPO, MQLONG inLen,
             PMQVOID inMsg, PMQLONG pCompCode, PMQLONG pReason);
// S_MQGET: gets a message with MQGET (without MQGMO_CONVERT and
// MQGMO_ACCEPT_TRUNCATED_MSG, which a protected message must not undergo;
// the caller's options are given back as they were), gives the descriptor
// the Format the trailer recorded, and analyses the message into `inMsg`
// (`inSize` bytes; *pInLen the plain length): with numRanges above 0 as
// PLR_AnalyzeAtOffsets, with numTrailers above 0 (or a multi-recipient
// message) as PLR_AnalyzeAll, else as PLR_Analyze. numTrailers must be the
// number of trailers the message carries: more fails. On return user_id
// names the user of the outermost trailer and numTrailers how many were
// removed. Outcome: MQGET's completion code and reason when it failed or
// warned (2080: the buffer is too short, the message stays on the queue);
// completion 1 (MQCC_WARNING) with the status as reason when the analysis
// failed: the buffer is wiped and the message put, as it arrived, on
// PLRS_PROBLEM_QUEUE; completion 1, reason 2119 when the trailer's texts
// could not be converted (MQGMO_CONVERT asked).
void S_MQGET(PPLRS_ARGS mqArgs, MQHCONN hConn, MQHOBJ hObj, PMQMD pMD, PMQGMO pGO, MQLONG inSize,
             PMQVOID inMsg, PMQLONG pInLen, PMQLONG pCompCode, PMQLONG pReason);
// S_MQVersion: clears the `bLen` bytes of `vBuf` and writes PLR_Version's
// texts with "PlrApi: <build>d" behind, as much as fits. NULL or `bLen`
// below 1: nothing.
void S_MQVersion(char* vBuf, int bLen);
// S_MQErrorMsg: PLR_ErrorMsg.
const char* S_MQErrorMsg(int errCode);
// S_MQCreateAPIContext, S_MQDestroyAPIContext: PLR_CreateAPIContext and
// PLR_DestroyAPIContext; each thread creates its context before its first
// S_MQPUT or S_MQGET.
int S_MQCreateAPIContext(PPLR_APICONTEXT pContext);
int S_MQDestroyAPIContext(PPLR_APICONTEXT pContext);

#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(offsetof(PLRS_ARGS, user_id) == 4 && offsetof(PLRS_ARGS, leftDelim) == 148 &&
                  offsetof(PLRS_ARGS, numTrailers) == 168,
              "request record: 32-bit numbers and fixed text fields");
