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

/* Context and library services. */
int PLR_CreateAPIContext(PPLR_APICONTEXT pPLRAPIContext);
int PLR_DestroyAPIContext(PPLR_APICONTEXT pPLRAPIContext);
void PLR_Version(char* vBuf, int bLen);
const char* PLR_ErrorMsg(int rcode);
int PLR_SetLocalCCSID(PLRLONG inCCSID);
void PLR_GetApplicationFields(PPLRAPPFIELDS pFields);

/* Protection. Both delimiters given: the delimited ranges are encrypted;
 * either one NULL: the whole message is enveloped. A NULL mdFormat stands for
 * "MQSTR   ". */
int PLR_Sign(const char* user_id, const char* passw, const void* msg, PLRLONG msg_len,
             void* out_msg, PLRLONG* out_len);
int PLR_Encrypt(const char* user_id, const void* inData, PLRLONG inDLen, void* outData,
                PLRLONG* pOutDLen, const char* leftDelim, const char* rightDelim);
int PLR_EncryptAtOffsets(const char* user_id, const void* inData, PLRLONG inDLen, void* outData,
                         PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges,
                         RANGE* pRangesOut);
int PLR_SignThenEncrypt(const char* user_id, const char* passw, const char* dest_id,
                        const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                        const char* leftDelim, const char* rightDelim, const char* mdFormat);
int PLR_SignThenEncryptAtOffsets(const char* user_id, const char* passw, const char* dest_id,
                                 const void* inData, PLRLONG inDLen, void* outData,
                                 PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges,
                                 RANGE* pRangesOut, const char* mdFormat);
int PLR_EncryptThenSign(const char* user_id, const char* passw, const char* dest_id,
                        const void* inData, PLRLONG inDLen, void* outData, PLRLONG* pOutDLen,
                        const char* leftDelim, const char* rightDelim, const char* mdFormat);
int PLR_EncryptAtOffsetsThenSign(const char* user_id, const char* passw, const char* dest_id,
                                 const void* inData, PLRLONG inDLen, void* outData,
                                 PLRLONG* pOutDLen, const RANGE* pRangesIn, short numRanges,
                                 RANGE* pRangesOut, const char* mdFormat);
int PLR_SetMQFormat(void* buffer, PLRLONG bufLen, const char* mdFormat);

/* Analysis. */
int PLR_Analyze(const char* passw, const void* inMsg, PLRLONG inLen, void* outMsg,
                PLRLONG* pOutLen);
int PLR_AnalyzeMultiple(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                        void* outMsg, PLRLONG* pOutLen);
int PLR_AnalyzeAll(const char* user_id, const char* passw, const void* inMsg, PLRLONG inLen,
                   void* outMsg, PLRLONG* pOutLen, PLRLONG* pNumTrailers);
int PLR_AnalyzeAtOffsets(const char* user_id, const char* passw, const void* inMsg,
                         PLRLONG inLen, void* outMsg, PLRLONG* pOutLen, PLRLONG* pNumTrailers,
                         const RANGE* pInRangesForAnalyzeAtOffsets,
                         short numRangesForAnalyzeAtOffsets, RANGE* pOutRanges);
void PLR_GetTrailerInfo(const void* inMsg, PLRLONG inLen, PTRAILER_INFO ptinfo);
int PLR_RangeCount(const void* inMsg, PLRLONG inLen, const char* leftD, const char* rightD);
/* *publ_klen holds publ_k's capacity on the way in and the key's length on
 * the way out; a key longer than the capacity gets 1030 and the length it
 * needs, and nothing is written. No key is longer than
 * PLR_PUBLIC_KEY_CAPACITY bytes. */
enum { PLR_PUBLIC_KEY_CAPACITY = 512 };
int PLR_GetKey(const char* user_id, void* publ_k, int* publ_klen);

/* Decomposition and composition, no cryptography. */
int PLR_DecomposeMessage(const void* pInMessage, PLRLONG inMessageLen,
                         PPLRS_MESSAGE_COMPONENTS pMessageComponents);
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
