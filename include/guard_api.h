/*
 * The message-protection interface of libguard_api.
 *
 * An application thread creates its context once with PLR_CreateAPIContext,
 * then signs, encrypts and analyses messages on that thread; the calls carry
 * no handle, they find the calling thread's context themselves. Every call
 * that can fail returns an int status (0 success); PLR_ErrorMsg gives its
 * text.
 *
 * Lengths: `PLRLONG` is a signed 32-bit number. An output buffer comes with a
 * pointer to its length, which holds the capacity on entry and the length
 * written on return. When the capacity is too small the call returns 1030
 * ("Output buffer too short") with the length needed, and the caller retries
 * with a larger buffer; a NULL buffer with capacity 0 asks for the length
 * alone. Callers own every buffer.
 *
 * The records keep the sizes they have always had: every number in them is
 * 32 bits wide.
 */
#ifndef GUARD_API_H
#define GUARD_API_H

#include <stdint.h>

#include "plr_range.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PLRLONG;

/* Key-reuse limits and debug switch of the calling thread's context. */
typedef struct PLR_api_context {
  PLRLONG version;                   /* not read */
  PLRLONG debug;                     /* 1: diagnostic lines */
  PLRLONG nKeyReusesMax;             /* further messages per message key; 0 no count limit */
  PLRLONG KeyGenerationInterval;     /* seconds per message key; 0 no time limit */
  PLRLONG nHMACKeyReusesMax;         /* the same for the HMAC key; >= 1 selects HMAC signing */
  PLRLONG HMACKeyGenerationInterval; /* seconds; >= 1 selects HMAC signing */
} PLR_APICONTEXT, *PPLR_APICONTEXT;

/* Fixed sizes of the protected-message layout. */
typedef struct application_fields {
  PLRLONG version;
  PLRLONG securityTrailerSize;
  PLRLONG securityTrailerEncryptionSectionSize;
  PLRLONG securityTrailerSignatureSectionSize;
  PLRLONG securityTrailerRangeSectionSize;
  PLRLONG securityTrailerClusterSectionSize;
} PLRAPPFIELDS, *PPLRAPPFIELDS;

/* What the outermost trailer of a message is. */
enum {
  PLR_TRAILER_NONE = 0,
  PLR_TRAILER_SIGNED = 1,
  PLR_TRAILER_ENVELOPE = 2,
  PLR_TRAILER_NO_ACTION = 3,
  PLR_TRAILER_RANGES = 4,
  PLR_TRAILER_RECIPIENTS = 5
};

typedef struct trailer_info {
  int type;           /* PLR_TRAILER_... */
  char user_id[48];   /* signer, recipient or recipient pattern; empty for no action */
  char mdFormat[8];   /* MQ format recorded in the trailer, not terminated */
} TRAILER_INFO, *PTRAILER_INFO;

/* RANGE (plr_range.h): a byte range, in host byte order when passed to the calls. */

/*
 * The pieces of a protected message, as they lie in it (numbers big-endian).
 * Every count holds the capacity of its buffer on entry to
 * PLR_DecomposeMessage and the size found on return.
 */
typedef struct msg_components {
  unsigned char* pCertTable;        /* embedded certificate table, 16-byte entries */
  PLRLONG lNumCertificates;         /* entries */
  unsigned char* pCertificates;     /* the DER certificates behind the table */
  PLRLONG lCertificatesLen;         /* bytes */
  unsigned char* pBlobs;            /* signature or wrapped keys kept outside the trailer */
  PLRLONG lBlobsLen;                /* bytes */
  unsigned char* pClusterSections;  /* recipient sections, 156 bytes each */
  PLRLONG lNumClusterSections;      /* sections */
  RANGE* pRanges;                   /* range table, 8-byte entries (big-endian) */
  PLRLONG lNumRanges;               /* entries */
  unsigned char* pSecurityTrailer;  /* the 208-byte trailer */
  PLRLONG lSecurityTrailerLen;      /* bytes */
  unsigned char* pMessage;          /* the body */
  PLRLONG lMessageLen;              /* bytes */
} PLRS_MESSAGE_COMPONENTS, *PPLRS_MESSAGE_COMPONENTS;

/*
 * Statuses. Every status a call returns has a text (PLR_ErrorMsg) and a line
 * in the guide's page of status codes (docs/status-codes.md). Besides those
 * each call lists, the calls that use keys pass on the statuses of the key
 * lookup (1537 unknown user, 1544 no key server, 1049 revoked user), of
 * revocation checking (1149, 1151, 1152, 1881 to 1884) and of the
 * cryptographic layer unchanged. A call given a NULL where it needs a
 * pointer returns 1082 "Invalid input parameters" (the decomposition calls:
 * 1156 to 1163) and touches nothing.
 */

/* ---- Context and library services ---- */

/*
 * PLR_CreateAPIContext: creates the calling thread's context (or renews it:
 * a second call keeps its caches and takes the new limits). Every protection
 * and analysis call needs it on its thread; a call on a thread without one
 * returns 1120. `version` is not read; `debug` 1 writes diagnostic lines.
 * The four limits (PLR_APICONTEXT) set message-key and HMAC-key reuse; an
 * HMAC limit of 1 or more makes PLR_Sign sign with HMAC-SHA1.
 * Returns 0; 1082 (NULL); 1025, 1100, 1101 (the thread's storage); a status
 * of the certificate layer setting up the thread's certificate context.
 */
int PLR_CreateAPIContext(PPLR_APICONTEXT pPLRAPIContext);
/*
 * PLR_DestroyAPIContext: releases the calling thread's context, its key
 * caches (wiped) and its certificate context. The argument is not read and
 * may be NULL. Returns 0, also on a thread without a context.
 */
int PLR_DestroyAPIContext(PPLR_APICONTEXT pPLRAPIContext);
/*
 * PLR_Version: clears the `bLen` bytes of `vBuf` and writes the version
 * texts of the core library and of this one ("GuardCore: <build>d  GuardApi:
 * <build>d"), as much as fits, terminated. NULL or `bLen` below 1: nothing.
 */
void PLR_Version(char* vBuf, int bLen);
/*
 * PLR_ErrorMsg: the text of any status, never NULL: the system's own texts,
 * the directory library's for codes up to 255, the system's (strerror) for
 * 1281 to 1535 (1280 + errno), the MQ reason's name for MQ reasons, and
 * "Unknown error (code: ...)" for any other code. The text must not be
 * changed or freed; a system error's text stays valid until the next call
 * on the same thread.
 */
const char* PLR_ErrorMsg(int rcode);
/*
 * PLR_SetLocalCCSID: sets the process-wide local CCSID, which trailers built
 * by the process record and to which the text fields of received trailers
 * are converted. One value for every thread: the last caller wins. Returns 0.
 */
int PLR_SetLocalCCSID(PLRLONG inCCSID);
/*
 * PLR_GetApplicationFields: fills the fixed sizes of the layout: version 1,
 * trailer 208, encryption and signature sections 156, range section 160,
 * cluster section 56. NULL: nothing.
 */
void PLR_GetApplicationFields(PPLRAPPFIELDS pFields);

/* ---- Protection ----
 *
 * All need the thread's context (else 1120). Inputs are not changed; the
 * output is a new protected message. `user_id` and `dest_id` are user ids
 * of 1 to 47 characters; a recipient ending in '*' seals for every user
 * whose id begins with what comes before it (a multi-recipient message).
 * Besides the statuses each lists: 1030 with the length needed at the
 * length pointer when the output does not fit, 1082 for NULL arguments,
 * 1029 for a wrong password, 1537 for an unknown user.
 */

/*
 * PLR_Sign: signs `msg_len` bytes of `msg` as `user_id` with the password
 * `passw` (RSA with the configured algorithm, or HMAC-SHA1 when the
 * context's HMAC limits say so). Returns 0, 1120, 1029, 1049, 1141 (a
 * certificate is required and the signer has none), 1112.
 */
int PLR_Sign(const char* user_id, const char* passw, const void* msg, PLRLONG msg_len,
             void* out_msg, PLRLONG* out_len);
/*
 * PLR_Encrypt: seals the message for `user_id` (an envelope of the whole
 * message when either delimiter is NULL), or, with both delimiters, only
 * the ranges between each `leftDelim` and the next `rightDelim` (never
 * inside a trailer the input already ends in). Returns 0, 1120, 1035 (no
 * range between the delimiters), 1038 (more than one range under an RC4
 * cipher), 1149, 1151.
 */
int PLR_Encrypt(const char* user_id, const void* inData, PLRLONG inDLen, void* outData,
                PLRLONG* pOutDLen, const char* leftDelim, const char* rightDelim);
/*
 * PLR_EncryptAtOffsets: seals the `numRanges` given ranges for `user_id`;
 * `pRangesOut` (NULL: not wanted, else as many entries) receives where each
 * lies in the output. Ranges must lie inside the message (less a trailer it
 * ends in), in ascending order, without overlapping. Returns 0, 1120, 1036
 * (NULL array or count 0), 1035 (a negative count), 1037, 1134, 1135, 1038.
 */
int PLR_EncryptAtOffsets(const char* user_id, const void* inData, PLRLONG inDLen, void* outData,
                         PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges,
                         RANGE* pRangesOut);
/*
 * PLR_SignThenEncrypt, PLR_SignThenEncryptAtOffsets: sign as `user_id`,
 * then seal for `dest_id` (as PLR_Encrypt, PLR_EncryptAtOffsets). The inner
 * trailer records `mdFormat` (8 characters; NULL: "MQSTR   "), the outer one
 * eight blanks. The first step's failure is returned with the length it
 * reported. Returns what the two steps return, and 1025.
 */
int PLR_SignThenEncrypt(const char* user_id, const char* passw, const char* dest_id,
                        const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                        const char* leftDelim, const char* rightDelim, const char* mdFormat);
int PLR_SignThenEncryptAtOffsets(const char* user_id, const char* passw, const char* dest_id,
                                 const void* inData, PLRLONG inDLen, void* outData,
                                 PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges,
                                 RANGE* pRangesOut, const char* mdFormat);
/*
 * PLR_EncryptThenSign, PLR_EncryptAtOffsetsThenSign: seal for `dest_id`,
 * then sign as `user_id`; otherwise as PLR_SignThenEncrypt.
 */
int PLR_EncryptThenSign(const char* user_id, const char* passw, const char* dest_id,
                        const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                        const char* leftDelim, const char* rightDelim, const char* mdFormat);
int PLR_EncryptAtOffsetsThenSign(const char* user_id, const char* passw, const char* dest_id,
                                 const void* inData, PLRLONG inDLen, void* outData,
                                 PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges,
                                 RANGE* pRangesOut, const char* mdFormat);
/*
 * PLR_SetMQFormat: writes `mdFormat` (up to 8 characters, blank-padded)
 * into the MQ format field of the message's last trailer, in place. The
 * field is not covered by any signature. Returns 0, 1082 (NULL format),
 * 1031 (NULL buffer, fewer than 208 bytes, or no trailer of this system),
 * 1032.
 */
int PLR_SetMQFormat(void* buffer, PLRLONG bufLen, const char* mdFormat);

/* ---- Analysis ----
 *
 * All need the thread's context (else 1120). `outMsg` needs room for the
 * unprotected message, which is never longer than the input. A message
 * whose trailer a channel exit made fails with 1034.
 */

/*
 * PLR_Analyze: removes the outermost trailer: checks a signature against
 * the key of the user the trailer names (no password needed: `passw` may be
 * empty), or opens an envelope or ranges sealed for that user with the
 * password `passw`. Read the trailer first (PLR_GetTrailerInfo) to learn who
 * signed. Returns 0, 1026, 1027 (the body changed), 1029, 1031 (no trailer
 * of this system), 1032, 1034, 1053 (sealed under a key the recipient no
 * longer has), 1098 (cipher restricted), 1120, 1149, 1151.
 */
int PLR_Analyze(const char* passw, const void* inMsg, PLRLONG inLen, void* outMsg,
                PLRLONG* pOutLen);
/*
 * PLR_AnalyzeMultiple: as PLR_Analyze for the user `user_id`, which a
 * message sealed for several recipients needs to find its section.
 */
int PLR_AnalyzeMultiple(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                        void* outMsg, PLRLONG* pOutLen);
/*
 * PLR_AnalyzeAll: removes *pNumTrailers stacked trailers, outermost first,
 * as `user_id`, and stores at pNumTrailers how many were removed. All must
 * be there: a message with fewer trailers fails with the status of the step
 * that found none (1031), the output holding what the last good step left.
 * It does not say who signed. Returns 0, 1068 (pNumTrailers NULL), 1069 (a
 * count below 1), 1025, and the statuses of PLR_Analyze.
 */
int PLR_AnalyzeAll(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                   void* outMsg, PLRLONG* pOutLen, PLRLONG* pNumTrailers);
/*
 * PLR_AnalyzeAtOffsets: as PLR_AnalyzeAll (a count below 1 counts as 1) for
 * a message whose ranges were sealed at given offsets: the caller gives the
 * ranges as they lie in the protected message, and `pOutRanges` (as many
 * entries) receives where each lies in the output. Returns 0, 1068, 1025,
 * the range statuses of PLR_EncryptAtOffsets and those of PLR_Analyze.
 */
int PLR_AnalyzeAtOffsets(const char* user_id, const char* passw, const void* inMsg,
                         PLRLONG inLen, void* outMsg, PLRLONG* pOutLen, PLRLONG* pNumTrailers,
                         const RANGE* pInRangesForAnalyzeAtOffsets,
                         short numRangesForAnalyzeAtOffsets, RANGE* pOutRanges);
/*
 * PLR_GetTrailerInfo: what the outermost trailer is, without opening
 * anything or needing a context: `type` PLR_TRAILER_..., the user it names
 * (terminated) and its MQ format (8 characters, not terminated; written
 * only for trailers that carry one). A message without a trailer of this
 * system gives PLR_TRAILER_NONE. NULL `ptinfo`: nothing. The fields are not
 * covered by any signature: a hint, never evidence.
 */
void PLR_GetTrailerInfo(const void* inMsg, PLRLONG inLen, PTRAILER_INFO ptinfo);
/*
 * PLR_RangeCount: how many ranges lie between `leftD` and the next `rightD`
 * in the message: a count, not a status. 0 when the message or either
 * delimiter is NULL or empty.
 */
int PLR_RangeCount(const void* inMsg, PLRLONG inLen, const char* leftD, const char* rightD);
/*
 * PLR_GetKey: copies the public key (DER) of `user_id`, or of the first
 * user of a pattern, into `publ_k`. *publ_klen holds publ_k's capacity on
 * the way in and the key's length on the way out. Returns 0, 1082 (NULL),
 * 1537, 1544, 1030 (a key longer than the capacity: *publ_klen is set to the
 * length it needs and nothing is written); publ_k is untouched on failure.
 * No key is longer than PLR_PUBLIC_KEY_CAPACITY bytes.
 */
enum { PLR_PUBLIC_KEY_CAPACITY = 512 };
int PLR_GetKey(const char* user_id, void* publ_k, int* publ_klen);

/* ---- Decomposition and composition, no cryptography, no context ---- */

/*
 * PLR_DecomposeMessage: copies the pieces of a protected message into the
 * caller's buffers of PLRS_MESSAGE_COMPONENTS, whose counts hold their
 * capacities on entry and the sizes found on return. A piece the trailer's
 * type does not have gets a count of 0. A buffer too small gets the size it
 * needs and 1030; the caller enlarges it and calls again. Returns 0, 1156
 * (NULL message or components), 1158 to 1163 (a buffer the message needs is
 * NULL), 1030, 1031 (no trailer, a no-action trailer, or positions that do
 * not fit the message), 1032 (trailer version 4 or older), 1035, 1142 (a
 * malformed certificate table), 1157.
 */
int PLR_DecomposeMessage(const void* pInMessage, PLRLONG inMessageLen,
                         PPLRS_MESSAGE_COMPONENTS pMessageComponents);
/*
 * PLR_ComposeMessage: puts pieces of the form PLR_DecomposeMessage gives
 * together into `pOutMessage`: body, range table, blobs, certificate table
 * and certificates, sections, trailer. *outMessageLen holds the capacity on
 * entry and the composed length on return; too small, it gets the length
 * needed and 1030. Returns 0, 1156 (NULL), 1031 (no trailer of 208 bytes,
 * no body, or a trailer type other than 256, 257, 259, 260), 1030.
 */
int PLR_ComposeMessage(const PLRS_MESSAGE_COMPONENTS* pMessageComponents, void* pOutMessage,
                       PLRLONG* outMessageLen);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define GUARD_API_ASSERT static_assert
#else
#define GUARD_API_ASSERT _Static_assert
#endif
GUARD_API_ASSERT(sizeof(PLR_APICONTEXT) == 24, "PLR_APICONTEXT is 24 bytes");
GUARD_API_ASSERT(sizeof(PLRAPPFIELDS) == 24, "PLRAPPFIELDS is 24 bytes");
GUARD_API_ASSERT(sizeof(TRAILER_INFO) == 60, "TRAILER_INFO is 60 bytes");
GUARD_API_ASSERT(sizeof(RANGE) == 8, "RANGE is 8 bytes");
/* Seven pointer and count pairs, each padded to two pointers. */
GUARD_API_ASSERT(sizeof(PLRS_MESSAGE_COMPONENTS) == 14 * sizeof(void*),
                 "PLRS_MESSAGE_COMPONENTS is seven pointer-aligned pairs");
#undef GUARD_API_ASSERT

#endif /* GUARD_API_H */
