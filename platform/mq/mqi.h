// The message-queuing interface as this system uses it: the numeric types,
// records and values of the MQI calls and of the channel-exit interface.
// Our own declarations; the embedded queue manager (platform/mq) implements
// them, and a deployment on another queue manager links that one instead.
//
// The records here live in the caller's memory. Where a record crosses a
// process or message boundary (MQXQH and MQMD inside a transmission-queue
// message, MQTM on an initiation queue) it travels in its wire form: the
// fields in the order declared here, numbers in the queue manager's native
// encoding (MQENC_NATIVE), no padding (platform/mq/records.h reads and
// writes it).
//
// Applications include it from C as well as from C++.
#pragma once

#include <assert.h>  // static_assert in C
#include <stdint.h>

// The constants are MQLONG values; in C an enumeration constant is an int,
// the same 32 bits.
#ifdef __cplusplus
#define MQI_CONSTANTS enum : MQLONG
extern "C" {
#else
#define MQI_CONSTANTS enum
#endif

typedef int32_t MQLONG;
typedef char MQCHAR;
typedef uint8_t MQBYTE;
typedef void* MQPTR;
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
typedef MQLONG* PMQLONG;
typedef MQCHAR* PMQCHAR;
typedef MQBYTE* PMQBYTE;
typedef void* PMQVOID;
typedef MQPTR* PMQPTR;
typedef MQHCONN* PMQHCONN;
typedef MQHOBJ* PMQHOBJ;

// ---------------------------------------------------------------------------
// Field lengths.
MQI_CONSTANTS {
  MQ_ACCOUNTING_TOKEN_LENGTH = 32,
  MQ_APPL_IDENTITY_DATA_LENGTH = 32,
  MQ_APPL_ORIGIN_DATA_LENGTH = 4,
  MQ_CHANNEL_DESC_LENGTH = 64,
  MQ_CHANNEL_NAME_LENGTH = 20,
  MQ_CONN_NAME_LENGTH = 264,
  MQ_CORREL_ID_LENGTH = 24,
  MQ_EXIT_DATA_LENGTH = 32,
  MQ_EXIT_NAME_LENGTH = 128,
  MQ_EXIT_USER_AREA_LENGTH = 16,
  MQ_FORMAT_LENGTH = 8,
  MQ_GROUP_ID_LENGTH = 24,
  MQ_MCA_NAME_LENGTH = 20,
  MQ_MCA_USER_ID_LENGTH = 12,
  MQ_MODE_NAME_LENGTH = 8,
  MQ_MSG_ID_LENGTH = 24,
  MQ_MSG_TOKEN_LENGTH = 16,
  MQ_OBJECT_NAME_LENGTH = 48,
  MQ_PASSWORD_LENGTH = 12,
  MQ_PROCESS_APPL_ID_LENGTH = 256,
  MQ_PROCESS_ENV_DATA_LENGTH = 128,
  MQ_PROCESS_NAME_LENGTH = 48,
  MQ_PROCESS_USER_DATA_LENGTH = 128,
  MQ_PUT_APPL_NAME_LENGTH = 28,
  MQ_PUT_DATE_LENGTH = 8,
  MQ_PUT_TIME_LENGTH = 8,
  MQ_Q_MGR_NAME_LENGTH = 48,
  MQ_Q_NAME_LENGTH = 48,
  MQ_SECURITY_ID_LENGTH = 40,
  MQ_SECURITY_USER_DATA_LENGTH = 32,
  MQ_SHORT_CONN_NAME_LENGTH = 20,
  MQ_TP_NAME_LENGTH = 64,
  MQ_TRIGGER_DATA_LENGTH = 64,
  MQ_USER_ID_LENGTH = 12,
};

// ---------------------------------------------------------------------------
// Completion codes and reasons.
MQI_CONSTANTS {
  MQCC_OK = 0,
  MQCC_WARNING = 1,
  MQCC_FAILED = 2,
};

MQI_CONSTANTS {
  MQRC_NONE = 0,
  MQRC_ALREADY_CONNECTED = 2002,
  MQRC_BACKED_OUT = 2003,
  MQRC_BUFFER_ERROR = 2004,
  MQRC_BUFFER_LENGTH_ERROR = 2005,
  MQRC_CHAR_ATTR_LENGTH_ERROR = 2006,
  MQRC_CHAR_ATTRS_TOO_SHORT = 2008,
  MQRC_CONNECTION_BROKEN = 2009,
  MQRC_DATA_LENGTH_ERROR = 2010,
  MQRC_HCONN_ERROR = 2018,
  MQRC_HOBJ_ERROR = 2019,
  MQRC_INT_ATTR_COUNT_ERROR = 2021,
  MQRC_INT_ATTR_COUNT_TOO_SMALL = 2022,
  MQRC_MD_ERROR = 2026,
  MQRC_MSG_TOO_BIG_FOR_Q = 2030,
  MQRC_NO_MSG_AVAILABLE = 2033,
  MQRC_NO_MSG_UNDER_CURSOR = 2034,
  MQRC_NOT_OPEN_FOR_BROWSE = 2036,
  MQRC_NOT_OPEN_FOR_INPUT = 2037,
  MQRC_NOT_OPEN_FOR_INQUIRE = 2038,
  MQRC_NOT_OPEN_FOR_OUTPUT = 2039,
  MQRC_OBJECT_TYPE_ERROR = 2043,
  MQRC_OD_ERROR = 2044,
  MQRC_OPTION_NOT_VALID_FOR_TYPE = 2045,
  MQRC_OPTIONS_ERROR = 2046,
  MQRC_PERSISTENCE_ERROR = 2047,
  MQRC_PRIORITY_EXCEEDS_MAXIMUM = 2049,
  MQRC_PRIORITY_ERROR = 2050,
  MQRC_PUT_INHIBITED = 2051,
  MQRC_Q_FULL = 2053,
  MQRC_Q_NOT_EMPTY = 2055,
  MQRC_Q_MGR_NAME_ERROR = 2058,
  MQRC_Q_MGR_NOT_AVAILABLE = 2059,
  MQRC_SELECTOR_COUNT_ERROR = 2065,
  MQRC_SELECTOR_LIMIT_EXCEEDED = 2066,
  MQRC_SELECTOR_ERROR = 2067,
  MQRC_SELECTOR_NOT_FOR_TYPE = 2068,
  MQRC_STORAGE_NOT_AVAILABLE = 2071,
  MQRC_TRUNCATED_MSG_ACCEPTED = 2079,
  MQRC_TRUNCATED_MSG_FAILED = 2080,
  MQRC_UNKNOWN_OBJECT_NAME = 2085,
  MQRC_UNKNOWN_OBJECT_Q_MGR = 2086,
  MQRC_UNKNOWN_REMOTE_Q_MGR = 2087,
  MQRC_WAIT_INTERVAL_ERROR = 2090,
  MQRC_XMIT_Q_TYPE_ERROR = 2091,
  MQRC_XMIT_Q_USAGE_ERROR = 2092,
  MQRC_NOT_OPEN_FOR_SET_ALL = 2095,
  MQRC_NOT_OPEN_FOR_SET_IDENT = 2096,
  MQRC_CONTEXT_HANDLE_ERROR = 2097,
  MQRC_OBJECT_ALREADY_EXISTS = 2100,
  MQRC_OBJECT_DAMAGED = 2101,
  MQRC_RESOURCE_PROBLEM = 2102,
  MQRC_ANOTHER_Q_MGR_CONNECTED = 2103,
  MQRC_SUPPRESSED_BY_EXIT = 2109,
  MQRC_FORMAT_ERROR = 2110,
  MQRC_NOT_CONVERTED = 2119,
  MQRC_CONVERTED_MSG_TOO_BIG = 2120,
  MQRC_OBJECT_NAME_ERROR = 2152,
  MQRC_OBJECT_Q_MGR_NAME_ERROR = 2153,
  MQRC_PMO_ERROR = 2173,
  MQRC_GMO_ERROR = 2186,
  MQRC_MSG_TOO_BIG_FOR_CHANNEL = 2218,
  MQRC_UNEXPECTED_ERROR = 2195,
};

// ---------------------------------------------------------------------------
// Handles.
MQI_CONSTANTS {
  MQHC_DEF_HCONN = 0,
  MQHC_UNUSABLE_HCONN = -1,
  MQHO_NONE = 0,
  MQHO_UNUSABLE_HOBJ = -1,
};

// ---------------------------------------------------------------------------
// Object descriptor.
MQI_CONSTANTS {
  MQOT_Q = 1,
  MQOT_PROCESS = 3,
  MQOT_Q_MGR = 5,
  MQOT_CHANNEL = 6,
  MQOD_VERSION_1 = 1,
  MQOD_CURRENT_VERSION = 1,
};

typedef struct MQOD {
  MQCHAR StrucId[4];                            // "OD  "
  MQLONG Version;
  MQLONG ObjectType;                            // MQOT_*
  MQCHAR ObjectName[MQ_Q_NAME_LENGTH];          // blank for the queue manager object
  MQCHAR ObjectQMgrName[MQ_Q_MGR_NAME_LENGTH];  // blank: the connected queue manager
  MQCHAR DynamicQName[MQ_Q_NAME_LENGTH];        // not used: no dynamic queues here
  MQCHAR AlternateUserId[MQ_USER_ID_LENGTH];
} MQOD;
typedef MQOD* PMQOD;

// Open options.
MQI_CONSTANTS {
  MQOO_INPUT_AS_Q_DEF = 0x00000001,
  MQOO_INPUT_SHARED = 0x00000002,
  MQOO_INPUT_EXCLUSIVE = 0x00000004,
  MQOO_BROWSE = 0x00000008,
  MQOO_OUTPUT = 0x00000010,
  MQOO_INQUIRE = 0x00000020,
  MQOO_SET = 0x00000040,
  MQOO_SAVE_ALL_CONTEXT = 0x00000080,
  MQOO_PASS_IDENTITY_CONTEXT = 0x00000100,
  MQOO_PASS_ALL_CONTEXT = 0x00000200,
  MQOO_SET_IDENTITY_CONTEXT = 0x00000400,
  MQOO_SET_ALL_CONTEXT = 0x00000800,
  MQOO_ALTERNATE_USER_AUTHORITY = 0x00001000,
  MQOO_FAIL_IF_QUIESCING = 0x00002000,
};

MQI_CONSTANTS { MQCO_NONE = 0 };

// ---------------------------------------------------------------------------
// Message descriptor.
MQI_CONSTANTS {
  MQMD_VERSION_1 = 1,
  MQMD_VERSION_2 = 2,
  MQMD_CURRENT_VERSION = 2,

  MQRO_NONE = 0,
  MQMT_REQUEST = 1,
  MQMT_REPLY = 2,
  MQMT_REPORT = 4,
  MQMT_DATAGRAM = 8,
  MQEI_UNLIMITED = -1,
  MQFB_NONE = 0,

  // Numbers in this machine's byte order: reversed (little-endian) integers,
  // decimals and floats, or the normal (big-endian) forms.
  MQENC_INTEGER_NORMAL = 0x00000001,
  MQENC_INTEGER_REVERSED = 0x00000002,
  MQENC_DECIMAL_NORMAL = 0x00000010,
  MQENC_DECIMAL_REVERSED = 0x00000020,
  MQENC_FLOAT_IEEE_NORMAL = 0x00000100,
  MQENC_FLOAT_IEEE_REVERSED = 0x00000200,
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  MQENC_NATIVE = 0x00000222,
#else
  MQENC_NATIVE = 0x00000111,
#endif

  MQCCSI_Q_MGR = 0,  // "the connected queue manager's CCSID"

  MQPRI_PRIORITY_AS_Q_DEF = -1,
  MQPER_NOT_PERSISTENT = 0,
  MQPER_PERSISTENT = 1,
  MQPER_PERSISTENCE_AS_Q_DEF = 2,

  MQAT_NO_CONTEXT = 0,
  MQAT_UNIX = 6,

  MQMF_NONE = 0,
  MQOL_UNDEFINED = -1,
};

// Format names (8 characters, blank-padded).
#define MQFMT_NONE "        "
#define MQFMT_STRING "MQSTR   "
#define MQFMT_XMIT_Q_HEADER "MQXMIT  "
#define MQFMT_TRIGGER "MQTRIG  "

// The fields of the version-1 descriptor, shared by both forms.
#define MQ_MD_VERSION_1_FIELDS                                            \
  MQCHAR StrucId[4]; /* "MD  " */                                         \
  MQLONG Version;                                                         \
  MQLONG Report;                                                          \
  MQLONG MsgType;                                                         \
  MQLONG Expiry;                                                          \
  MQLONG Feedback;                                                        \
  MQLONG Encoding;                                                        \
  MQLONG CodedCharSetId;                                                  \
  MQCHAR Format[MQ_FORMAT_LENGTH];                                        \
  MQLONG Priority;                                                        \
  MQLONG Persistence;                                                     \
  MQBYTE MsgId[MQ_MSG_ID_LENGTH]; /* all zero: the queue manager makes one */ \
  MQBYTE CorrelId[MQ_CORREL_ID_LENGTH];                                   \
  MQLONG BackoutCount;                                                    \
  MQCHAR ReplyToQ[MQ_Q_NAME_LENGTH];                                      \
  MQCHAR ReplyToQMgr[MQ_Q_MGR_NAME_LENGTH];                               \
  /* Identity context. */                                                 \
  MQCHAR UserIdentifier[MQ_USER_ID_LENGTH];                               \
  MQBYTE AccountingToken[MQ_ACCOUNTING_TOKEN_LENGTH];                     \
  MQCHAR ApplIdentityData[MQ_APPL_IDENTITY_DATA_LENGTH];                  \
  /* Origin context. */                                                   \
  MQLONG PutApplType;                                                     \
  MQCHAR PutApplName[MQ_PUT_APPL_NAME_LENGTH];                            \
  MQCHAR PutDate[MQ_PUT_DATE_LENGTH]; /* YYYYMMDD, UTC */                 \
  MQCHAR PutTime[MQ_PUT_TIME_LENGTH]; /* HHMMSSTH, UTC */                 \
  MQCHAR ApplOriginData[MQ_APPL_ORIGIN_DATA_LENGTH];

typedef struct MQMD {
  MQ_MD_VERSION_1_FIELDS
  // Version 2.
  MQBYTE GroupId[MQ_GROUP_ID_LENGTH];
  MQLONG MsgSeqNumber;
  MQLONG Offset;
  MQLONG MsgFlags;
  MQLONG OriginalLength;
} MQMD;
typedef MQMD* PMQMD;

// The version-1 descriptor, as it stands inside a transmission-queue header.
typedef struct MQMD1 {
  MQ_MD_VERSION_1_FIELDS
} MQMD1;

// ---------------------------------------------------------------------------
// Get-message options.
MQI_CONSTANTS {
  MQGMO_VERSION_1 = 1,
  MQGMO_VERSION_2 = 2,
  MQGMO_VERSION_3 = 3,
  MQGMO_CURRENT_VERSION = 3,

  MQGMO_NONE = 0x00000000,
  MQGMO_NO_WAIT = 0x00000000,
  MQGMO_WAIT = 0x00000001,
  MQGMO_SYNCPOINT = 0x00000002,
  MQGMO_NO_SYNCPOINT = 0x00000004,
  MQGMO_BROWSE_FIRST = 0x00000010,
  MQGMO_BROWSE_NEXT = 0x00000020,
  MQGMO_ACCEPT_TRUNCATED_MSG = 0x00000040,
  MQGMO_MSG_UNDER_CURSOR = 0x00000100,
  MQGMO_SYNCPOINT_IF_PERSISTENT = 0x00001000,
  MQGMO_BROWSE_MSG_UNDER_CURSOR = 0x00000800,
  MQGMO_FAIL_IF_QUIESCING = 0x00002000,
  MQGMO_CONVERT = 0x00004000,

  MQWI_UNLIMITED = -1,

  MQMO_NONE = 0,
  MQMO_MATCH_MSG_ID = 0x00000001,
  MQMO_MATCH_CORREL_ID = 0x00000002,

  MQRL_UNDEFINED = -1,
};

typedef struct MQGMO {
  MQCHAR StrucId[4];  // "GMO "
  MQLONG Version;
  MQLONG Options;       // MQGMO_*
  MQLONG WaitInterval;  // milliseconds, or MQWI_UNLIMITED
  MQLONG Signal1;
  MQLONG Signal2;
  MQCHAR ResolvedQName[MQ_Q_NAME_LENGTH];
  // Version 2: without it both ids are matched when they are not "none".
  MQLONG MatchOptions;
  MQCHAR GroupStatus;
  MQCHAR SegmentStatus;
  MQCHAR Segmentation;
  MQCHAR Reserved1;
  // Version 3.
  MQBYTE MsgToken[MQ_MSG_TOKEN_LENGTH];
  MQLONG ReturnedLength;
} MQGMO;
typedef MQGMO* PMQGMO;

// ---------------------------------------------------------------------------
// Put-message options.
MQI_CONSTANTS {
  MQPMO_VERSION_1 = 1,
  MQPMO_CURRENT_VERSION = 1,

  MQPMO_NONE = 0x00000000,
  MQPMO_SYNCPOINT = 0x00000002,
  MQPMO_NO_SYNCPOINT = 0x00000004,
  MQPMO_DEFAULT_CONTEXT = 0x00000020,
  MQPMO_NEW_MSG_ID = 0x00000040,
  MQPMO_NEW_CORREL_ID = 0x00000080,
  MQPMO_PASS_IDENTITY_CONTEXT = 0x00000100,
  MQPMO_PASS_ALL_CONTEXT = 0x00000200,
  MQPMO_SET_IDENTITY_CONTEXT = 0x00000400,
  MQPMO_SET_ALL_CONTEXT = 0x00000800,
  MQPMO_ALTERNATE_USER_AUTHORITY = 0x00001000,
  MQPMO_FAIL_IF_QUIESCING = 0x00002000,
  MQPMO_NO_CONTEXT = 0x00004000,
};

typedef struct MQPMO {
  MQCHAR StrucId[4];  // "PMO "
  MQLONG Version;
  MQLONG Options;  // MQPMO_*
  MQLONG Timeout;
  MQHOBJ Context;
  MQLONG KnownDestCount;
  MQLONG UnknownDestCount;
  MQLONG InvalidDestCount;
  MQCHAR ResolvedQName[MQ_Q_NAME_LENGTH];        // filled by the put
  MQCHAR ResolvedQMgrName[MQ_Q_MGR_NAME_LENGTH];
} MQPMO;
typedef MQPMO* PMQPMO;

// ---------------------------------------------------------------------------
// Inquiry selectors and object attributes.
MQI_CONSTANTS {
  MQIA_CODED_CHAR_SET_ID = 2,
  MQIA_CURRENT_Q_DEPTH = 3,
  MQIA_DEF_PERSISTENCE = 5,
  MQIA_DEF_PRIORITY = 6,
  MQIA_INHIBIT_PUT = 10,
  MQIA_USAGE = 12,
  MQIA_MAX_MSG_LENGTH = 13,
  MQIA_MAX_Q_DEPTH = 15,
  MQIA_Q_TYPE = 20,
  MQIA_TRIGGER_CONTROL = 24,
  MQIA_TRIGGER_INTERVAL = 25,
  MQIA_TRIGGER_TYPE = 28,
  MQIA_FIRST = 1,
  MQIA_LAST = 2000,

  MQCA_DEAD_LETTER_Q_NAME = 2006,
  MQCA_INITIATION_Q_NAME = 2008,
  MQCA_Q_MGR_NAME = 2015,
  MQCA_Q_NAME = 2016,
  MQCA_REMOTE_Q_MGR_NAME = 2017,
  MQCA_REMOTE_Q_NAME = 2018,
  MQCA_XMIT_Q_NAME = 2024,
  MQCA_FIRST = 2001,
  MQCA_LAST = 4000,

  MQQA_PUT_ALLOWED = 0,
  MQQA_PUT_INHIBITED = 1,
  MQQT_LOCAL = 1,
  MQQT_REMOTE = 6,
  MQUS_NORMAL = 0,
  MQUS_TRANSMISSION = 1,
  MQTC_OFF = 0,
  MQTC_ON = 1,
  MQTT_NONE = 0,
  MQTT_FIRST = 1,
  MQTT_EVERY = 2,
};

// ---------------------------------------------------------------------------
// Transmission-queue header: what stands in front of every message on a
// transmission queue, naming where it goes. 428 bytes on the wire.
MQI_CONSTANTS { MQXQH_VERSION_1 = 1 };

typedef struct MQXQH {
  MQCHAR StrucId[4];  // "XQH "
  MQLONG Version;
  MQCHAR RemoteQName[MQ_Q_NAME_LENGTH];         // offset 8
  MQCHAR RemoteQMgrName[MQ_Q_MGR_NAME_LENGTH];  // offset 56
  MQMD1 MsgDesc;                                // offset 104: Report at 112, Format at 136, UserIdentifier at 300
} MQXQH;
typedef MQXQH* PMQXQH;

// ---------------------------------------------------------------------------
// Trigger message (put by the queue manager on an initiation queue, 684
// bytes on the wire) and its character form handed to the started program
// (732 bytes, every field characters; the queue manager name at offset 684).
MQI_CONSTANTS { MQTM_VERSION_1 = 1 };

typedef struct MQTM {
  MQCHAR StrucId[4];  // "TM  "
  MQLONG Version;
  MQCHAR QName[MQ_Q_NAME_LENGTH];
  MQCHAR ProcessName[MQ_PROCESS_NAME_LENGTH];
  MQCHAR TriggerData[MQ_TRIGGER_DATA_LENGTH];
  MQLONG ApplType;
  MQCHAR ApplId[MQ_PROCESS_APPL_ID_LENGTH];
  MQCHAR EnvData[MQ_PROCESS_ENV_DATA_LENGTH];
  MQCHAR UserData[MQ_PROCESS_USER_DATA_LENGTH];
} MQTM;
typedef MQTM* PMQTM;

typedef struct MQTMC2 {
  MQCHAR StrucId[4];  // "TMC "
  MQCHAR Version[4];  // "   2"
  MQCHAR QName[MQ_Q_NAME_LENGTH];
  MQCHAR ProcessName[MQ_PROCESS_NAME_LENGTH];
  MQCHAR TriggerData[MQ_TRIGGER_DATA_LENGTH];
  MQCHAR ApplType[4];
  MQCHAR ApplId[MQ_PROCESS_APPL_ID_LENGTH];
  MQCHAR EnvData[MQ_PROCESS_ENV_DATA_LENGTH];
  MQCHAR UserData[MQ_PROCESS_USER_DATA_LENGTH];
  MQCHAR QMgrName[MQ_Q_MGR_NAME_LENGTH];  // offset 684
} MQTMC2;
typedef MQTMC2* PMQTMC2;

// ---------------------------------------------------------------------------
// Channel-exit interface.

// Channel types.
MQI_CONSTANTS {
  MQCHT_SENDER = 1,
  MQCHT_SERVER = 2,
  MQCHT_RECEIVER = 3,
  MQCHT_REQUESTER = 4,
  MQCHT_CLNTCONN = 6,
  MQCHT_SVRCONN = 7,
  MQCHT_CLUSRCVR = 8,
  MQCHT_CLUSSDR = 9,
};

MQI_CONSTANTS {
  MQXPT_LOCAL = 0,
  MQXPT_TCP = 2,
  MQPA_DEFAULT = 1,
  MQPA_CONTEXT = 2,
  MQPA_ONLY_MCA = 3,
  MQPA_ALTERNATE_OR_MCA = 4,
  MQCDC_NO_SENDER_CONVERSION = 0,
  MQCD_VERSION_6 = 6,
  MQCD_CURRENT_VERSION = 6,
};

// Exit identifiers (MQCXP.ExitId).
MQI_CONSTANTS {
  MQXT_CHANNEL_SEC_EXIT = 11,
  MQXT_CHANNEL_MSG_EXIT = 12,
  MQXT_CHANNEL_SEND_EXIT = 13,
  MQXT_CHANNEL_RCV_EXIT = 14,
  MQXT_CHANNEL_AUTO_DEF_EXIT = 16,
};

// Exit reasons (MQCXP.ExitReason).
MQI_CONSTANTS {
  MQXR_INIT = 11,
  MQXR_TERM = 12,
  MQXR_MSG = 13,
  MQXR_XMIT = 14,
  MQXR_SEC_MSG = 15,
  MQXR_INIT_SEC = 16,
  MQXR_RETRY = 17,
  MQXR_AUTO_CLUSSDR = 18,
  MQXR_AUTO_RECEIVER = 19,
  MQXR_AUTO_SVRCONN = 27,
  MQXR_AUTO_CLUSRCVR = 28,
  MQXR_SEC_PARMS = 29,
};

// Exit responses (MQCXP.ExitResponse). Both security-message responses make
// the agent send the exit's message and hand the partner's answer (or an
// empty message when the partner has finished) back to the exit.
MQI_CONSTANTS {
  MQXCC_OK = 0,
  MQXCC_SUPPRESS_FUNCTION = -1,
  MQXCC_SKIP_FUNCTION = -2,
  MQXCC_SEND_AND_REQUEST_SEC_MSG = -3,
  MQXCC_SEND_SEC_MSG = -4,
  MQXCC_SUPPRESS_EXIT = -5,
  MQXCC_CLOSE_CHANNEL = -6,
};

// Second response (MQCXP.ExitResponse2): where the exit's output is.
MQI_CONSTANTS {
  MQXR2_USE_AGENT_BUFFER = 0,
  MQXR2_USE_EXIT_BUFFER = 4,
};

// Channel definition, one per channel end, shared by all exits of that end
// (never copied between calls: exits keep state in it).
typedef struct MQCD {
  MQCHAR ChannelName[MQ_CHANNEL_NAME_LENGTH];
  MQLONG Version;
  MQLONG ChannelType;  // MQCHT_*
  MQLONG TransportType;
  MQCHAR Desc[MQ_CHANNEL_DESC_LENGTH];
  MQCHAR QMgrName[MQ_Q_MGR_NAME_LENGTH];  // this end's queue manager; the server's for a client connection
  MQCHAR XmitQName[MQ_Q_NAME_LENGTH];
  MQCHAR ShortConnectionName[MQ_SHORT_CONN_NAME_LENGTH];
  MQCHAR MCAName[MQ_MCA_NAME_LENGTH];
  MQCHAR ModeName[MQ_MODE_NAME_LENGTH];
  MQCHAR TpName[MQ_TP_NAME_LENGTH];
  MQLONG BatchSize;
  MQLONG DiscInterval;  // seconds an idle sending end waits before it stops
  MQLONG ShortRetryCount;
  MQLONG ShortRetryInterval;
  MQLONG LongRetryCount;
  MQLONG LongRetryInterval;
  MQCHAR SecurityExit[MQ_EXIT_NAME_LENGTH];  // "library(entry)"
  MQCHAR MsgExit[MQ_EXIT_NAME_LENGTH];
  MQCHAR SendExit[MQ_EXIT_NAME_LENGTH];
  MQCHAR ReceiveExit[MQ_EXIT_NAME_LENGTH];
  MQLONG SeqNumberWrap;
  MQLONG MaxMsgLength;
  MQLONG PutAuthority;  // MQPA_*
  MQLONG DataConversion;
  MQCHAR SecurityUserData[MQ_SECURITY_USER_DATA_LENGTH];
  MQCHAR MsgUserData[MQ_EXIT_DATA_LENGTH];
  MQCHAR SendUserData[MQ_EXIT_DATA_LENGTH];
  MQCHAR ReceiveUserData[MQ_EXIT_DATA_LENGTH];
  // Version 2.
  MQCHAR UserIdentifier[MQ_USER_ID_LENGTH];
  MQCHAR Password[MQ_PASSWORD_LENGTH];
  MQCHAR MCAUserIdentifier[MQ_MCA_USER_ID_LENGTH];
  MQLONG MCAType;
  MQCHAR ConnectionName[MQ_CONN_NAME_LENGTH];
  MQCHAR RemoteUserIdentifier[MQ_USER_ID_LENGTH];
  MQCHAR RemotePassword[MQ_PASSWORD_LENGTH];
  // Version 3.
  MQCHAR MsgRetryExit[MQ_EXIT_NAME_LENGTH];
  MQCHAR MsgRetryUserData[MQ_EXIT_DATA_LENGTH];
  MQLONG MsgRetryCount;
  MQLONG MsgRetryInterval;
  // Version 4: exit chains (this agent runs one exit of each kind and leaves
  // the chains empty).
  MQLONG HeartbeatInterval;
  MQLONG BatchInterval;
  MQLONG NonPersistentMsgSpeed;
  MQLONG StrucLength;
  MQLONG ExitNameLength;
  MQLONG ExitDataLength;
  MQLONG MsgExitsDefined;
  MQLONG SendExitsDefined;
  MQLONG ReceiveExitsDefined;
  MQPTR MsgExitPtr;
  MQPTR MsgUserDataPtr;
  MQPTR SendExitPtr;
  MQPTR SendUserDataPtr;
  MQPTR ReceiveExitPtr;
  MQPTR ReceiveUserDataPtr;
  // Version 5.
  MQPTR ClusterPtr;
  MQLONG ClustersDefined;
  MQLONG NetworkPriority;
  // Version 6.
  MQLONG LongMCAUserIdLength;
  MQLONG LongRemoteUserIdLength;
  MQPTR LongMCAUserIdPtr;
  MQPTR LongRemoteUserIdPtr;
  MQBYTE MCASecurityId[MQ_SECURITY_ID_LENGTH];
  MQBYTE RemoteSecurityId[MQ_SECURITY_ID_LENGTH];
} MQCD;
typedef MQCD* PMQCD;

// Channel-exit parameters, one per exit, kept by the channel agent for the
// life of the channel.
MQI_CONSTANTS {
  MQCXP_VERSION_6 = 6,
  MQCXP_CURRENT_VERSION = 6,
};

typedef struct MQCXP {
  MQCHAR StrucId[4];  // "CXP "
  MQLONG Version;
  MQLONG ExitId;      // MQXT_*
  MQLONG ExitReason;  // MQXR_*
  MQLONG ExitResponse;
  MQLONG ExitResponse2;
  MQLONG Feedback;
  MQLONG MaxSegmentLength;
  MQBYTE ExitUserArea[MQ_EXIT_USER_AREA_LENGTH];  // the exit's own, kept between calls
  MQCHAR ExitData[MQ_EXIT_DATA_LENGTH];           // from the channel definition, filled once
  // Version 2.
  MQLONG MsgRetryCount;
  MQLONG MsgRetryInterval;
  MQLONG MsgRetryReason;
  // Version 3.
  MQLONG HeaderLength;  // message exits: the transmission-queue header in front of the message
  // Version 4.
  MQCHAR PartnerName[MQ_Q_MGR_NAME_LENGTH];
  MQLONG FAPLevel;
  MQLONG CapabilityFlags;
  MQLONG ExitNumber;
  // Version 5: room a send exit reserves in every transmission segment.
  MQLONG ExitSpace;
  // Version 6.
  MQCHAR SSLCertUserid[MQ_USER_ID_LENGTH];
  MQLONG SSLRemCertIssNameLength;
  MQPTR SSLRemCertIssNamePtr;
} MQCXP;
typedef MQCXP* PMQCXP;

// Entry of a security, message, send or receive exit.
typedef void MQ_CHANNEL_EXIT(PMQCXP pChannelExitParms, PMQCD pChannelDefinition, PMQLONG pDataLength,
                             PMQLONG pAgentBufferLength, PMQVOID pAgentBuffer, PMQLONG pExitBufferLength,
                             PMQPTR pExitBufferAddr);
// Entry of a channel auto-definition exit.
typedef void MQ_CHANNEL_AUTO_DEF_EXIT(PMQCXP pChannelExitParms, PMQCD pChannelDefinition);

// ---------------------------------------------------------------------------
// Default templates: `MQMD md = {MQMD_DEFAULT};` and likewise.
#define MQ_BLANKS_4 ' ', ' ', ' ', ' '
#define MQ_BLANKS_8 MQ_BLANKS_4, MQ_BLANKS_4
#define MQ_BLANKS_12 MQ_BLANKS_8, MQ_BLANKS_4
#define MQ_BLANKS_16 MQ_BLANKS_8, MQ_BLANKS_8
#define MQ_BLANKS_28 MQ_BLANKS_16, MQ_BLANKS_12
#define MQ_BLANKS_32 MQ_BLANKS_16, MQ_BLANKS_16
#define MQ_BLANKS_48 MQ_BLANKS_32, MQ_BLANKS_16

#define MQMD_DEFAULT                                                                             \
  {'M', 'D', ' ', ' '}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM, MQEI_UNLIMITED, MQFB_NONE,     \
      MQENC_NATIVE, MQCCSI_Q_MGR, {MQ_BLANKS_8}, MQPRI_PRIORITY_AS_Q_DEF,                        \
      MQPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0, {MQ_BLANKS_48}, {MQ_BLANKS_48}, {MQ_BLANKS_12},    \
      {0}, {MQ_BLANKS_32}, MQAT_NO_CONTEXT, {MQ_BLANKS_28}, {MQ_BLANKS_8}, {MQ_BLANKS_8},        \
      {MQ_BLANKS_4}, {0}, 1, 0, MQMF_NONE, MQOL_UNDEFINED

#define MQOD_DEFAULT {'O', 'D', ' ', ' '}, MQOD_VERSION_1, MQOT_Q, {0}, {0}, {0}, {0}

#define MQGMO_DEFAULT                                                                            \
  {'G', 'M', 'O', ' '}, MQGMO_VERSION_1, MQGMO_NO_WAIT, 0, 0, 0, {MQ_BLANKS_48},                 \
      (MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID), ' ', ' ', ' ', ' ', {0}, MQRL_UNDEFINED

#define MQPMO_DEFAULT                                                                            \
  {'P', 'M', 'O', ' '}, MQPMO_VERSION_1, MQPMO_NONE, -1, 0, 0, 0, 0, {MQ_BLANKS_48},             \
      {MQ_BLANKS_48}

// ---------------------------------------------------------------------------
#pragma GCC visibility push(default)

// The calls. Every call reports through its completion code and reason and
// never fails silently; a handle that is not valid gives MQRC_HCONN_ERROR or
// MQRC_HOBJ_ERROR.
void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
void MQOPEN(MQHCONN Hconn, PMQOD pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason);
void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);
void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQGMO pGetMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason);
void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
void MQPUT1(MQHCONN Hconn, PMQOD pObjDesc, PMQMD pMsgDesc, PMQPMO pPutMsgOpts, MQLONG BufferLength,
            PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
// The unit of work of the connection: what its gets and puts did under
// syncpoint (MQGMO_SYNCPOINT, MQPMO_SYNCPOINT) becomes final, or is undone
// (messages got come back, one more in their BackoutCount; messages put
// vanish). MQDISC commits; a process that ends without it backs out.
void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
void MQINQ(MQHCONN Hconn, MQHOBJ Hobj, MQLONG SelectorCount, PMQLONG pSelectors, MQLONG IntAttrCount,
           PMQLONG pIntAttrs, MQLONG CharAttrLength, PMQCHAR pCharAttrs, PMQLONG pCompCode,
           PMQLONG pReason);

#pragma GCC visibility pop
#ifdef __cplusplus
}  // extern "C"
#endif

static_assert(sizeof(MQMD1) == 324, "version-1 message descriptor");
static_assert(sizeof(MQXQH) == 428, "transmission-queue header");
static_assert(sizeof(MQTM) == 684, "trigger message");
static_assert(sizeof(MQTMC2) == 732, "character trigger message");
