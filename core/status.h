// Status codes of the system and their texts.
//
// Every operation that can fail returns an int status: 0 for success, else a
// code from one numbering shared by all deliverables. 1..255 are directory
// (LDAP) results, 512..551 and 1792..1993 toolkit codes, 1025..1171 our own,
// 1280 + errno system errors, 1537..1548 user-key database codes, 2001..2296
// MQ reason codes.
#pragma once

#include <cerrno>
#include <vector>

extern "C" {
// Text of any status code; never fails, never returns NULL. The text must
// not be changed or freed; a system error's text, and the text of a code
// that has none ("Unknown error (code: N)"), stay valid until the next call
// on the same thread.
const char* ErrorMsg(int code);
// Writes the library's version text "GuardCore: <build id>d ", cut to 20
// characters, at the start of `buffer` and pads it with zero bytes to 21
// bytes; a buffer shorter than that gets as much as fits and a terminator.
// Callers append their own version texts behind it.
void GuardCoreVersion(char* buffer, int length);
}

namespace guard {

struct StatusText {
  int code;
  const char* text;
};

// The status table in the order ErrorMsg walks it (the first entry of a code
// is its text), ending with the entry whose text every code without one of
// its own gets. Codes up to 255 and from 1281 to 1535 take their texts from
// the directory library and the system instead; MQ reason codes are in
// MqReasonTable (core/mq_reasons.h).
std::vector<StatusText> StatusTable();

inline int SystemError(int err) { return 1280 + err; }
inline int LastSystemError() { return 1280 + errno; }
// A system error's status, 1280 plus an error number.
inline constexpr int kFirstSystemError = 1281;
inline constexpr int kLastSystemError = 1535;
inline bool IsSystemError(int status) { return status >= kFirstSystemError && status <= kLastSystemError; }

enum Status : int {
  kOk = 0,
  kNoMemory = 1025,
  kNotSignedByUser = 1026,
  kMessageModified = 1027,
  kInvalidAdminId = 1028,
  kInvalidPassword = 1029,
  kOutputTooShort = 1030,
  kInvalidTrailer = 1031,
  kInvalidTrailerVersion = 1032,
  kTrailerByApplication = 1033,
  kTrailerByChannelExit = 1034,
  kNoRangeFound = 1035,
  kNullRangeArray = 1036,
  kRangeOutsideMessage = 1037,
  kInvalidRequest = 1038,
  kInvalidCharacterSet = 1039,
  kIdBlank = 1040,
  kPasswordBlank = 1041,
  kPasswordsDontMatch = 1042,
  kInputTooLong = 1043,
  kCancelledByUser = 1044,
  kInvalidUpdateRequest = 1045,
  kClientTableFull = 1046,
  kUnknownClient = 1047,
  kInvalidUserInfoBuffer = 1048,
  kUserRevoked = 1049,
  kNoEligibleUsers = 1050,
  kAdminExportViaA = 1051,
  kForeignExportUnsupported = 1052,
  kRecipientKeyNotCurrent = 1053,
  kConversionTablesNotFound = 1054,
  kNoPartnerIdentity = 1055,
  kConvertInternalError = 1056,
  kConversionTableOpenFailed = 1057,
  kConversionTableShortRead = 1058,
  kConversionDirectoryNotSet = 1059,
  kLocalCcsidNotSet = 1060,
  kSecurityExitSequenceError = 1061,
  kSecurityRandomMismatch = 1062,
  kRandomGenerationFailed = 1063,
  kSecurityMessageSequenceInvalid = 1064,
  kSecurityExchangeIncomplete = 1065,
  kAdminAlreadyDefined = 1066,
  kExitDataOutOfSync = 1067,
  kTrailerCountMissing = 1068,
  kTrailerCountInvalid = 1069,
  kKeySeedNull = 1070,
  kInvalidParameters = 1082,
  kLdapWriteFailed = 1084,
  kLdapDeleteFailed = 1085,
  kLdapOpenFailure = 1087,
  kLdapAttributeUndefined = 1088,
  kLdapEntryUnauthenticated = 1089,
  kInvalidTdesKey = 1092,
  kBadCryptoDescriptor = 1095,
  kHardwareNotRequested = 1097,
  kDecryptionRestricted = 1098,
  kLdapNotConfigured = 1099,
  kThreadStorageUnavailable = 1100,
  kThreadStorageNotStored = 1101,
  kLdapSettingsUndefined = 1102,
  kRemoteIdWithoutSuffix = 1103,
  kRemoteIdWithoutChannel = 1104,
  kRemoteIdUnknownSuffix = 1105,
  kRemoteIdSameSuffix = 1106,
  kUnknownExitReason = 1107,
  kGetPlrDataPtrFailed = 1108,
  kHardwareNotSupported = 1109,
  kFilenameTooLong = 1110,
  kTdesPadError = 1111,
  kSigningAlgorithmUnknown = 1112,
  kClusterIdChannelInvalid = 1113,
  kClusterIdInputMissing = 1114,
  kClusterIdFirstQualifierMissing = 1115,
  kClusterIdChannelMissing = 1117,
  kClusterIdThirdQualifierMissing = 1118,
  kClusterIdThirdQualifierInvalid = 1119,
  kNoThreadStorage = 1120,
  kDeleteFailed = 1122,
  kJniArrayElementsNull = 1123,
  kJniStringCharsNull = 1124,
  kJniNewArrayNull = 1125,
  kJniNewStringNull = 1126,
  kPutAuthorityRequired = 1127,
  kChannelSecurityUnknown = 1128,
  kIdTooLongForMcaUser = 1129,
  kIdTooLongForMessageUser = 1130,
  kInvalidCertContext = 1131,
  kAvaNotFound = 1132,
  kMappingAttributeUnknown = 1133,
  kOverlappingRanges = 1134,
  kRangesNotAscending = 1135,
  kNoIdOrSubject = 1136,
  kBothIdAndSubject = 1137,
  kMappingRecordNotFound = 1138,
  kCertificateNotFound = 1140,
  kCertificateRequired = 1141,
  kInvalidCertTable = 1142,
  kEmbeddedCertsUnverified = 1143,
  kChainNotToTrustPoint = 1147,
  kNullMessageBuffer = 1156,
  kClusterSectionsMissing = 1157,
  kNullTrailerBuffer = 1158,
  kNullClusterBuffer = 1159,
  kNullBlobsBuffer = 1160,
  kNullRangeBuffer = 1161,
  kNullCertTableBuffer = 1162,
  kNullCertBuffer = 1163,
  kHmacNotWith800Bits = 1166,
  kPublicKeyTooLong = 1167,
  kLdapContainerMissing = 1168,
  kLdapTlsFailed = 1169,
  kLdapAnswerRefused = 1170,
  kRefreshIncomplete = 1171,
  kUserNotFound = 1537,
  kInvalidKeySize = 1538,
  kInvalidRecordSize = 1539,
  kBufferTooLarge = 1540,
  kDuplicateKey = 1541,
  kTooManyRecords = 1542,
  kEndOfFile = 1543,
  kServerNotStarted = 1544,
  kUpdatedNotCached = 1545,
  kImportAdminKeyFirst = 1546,
  kAlreadyConverted = 1547,
  kDatabaseEmpty = 1548,
};

}  // namespace guard
