// Character sets and code pages.
//
// Text fields of a protected message travel in the sender's character set.
// Two kinds of conversion bring them into ours: the fixed ASCII/EBCDIC
// conversion selected by a one-byte character-set code, and conversion
// between two CCSIDs by 256-byte tables read from "/var/pelorine/conv".
//
// The local CCSID is the target of CCSID conversion. A thread that talks to
// one queue manager (an exit, a put or get wrapper) sets its own value with
// setThreadLocalCCSID; every other thread sees the process-wide value of
// setLocalCCSID, or PELORINE_CCSID while nothing has set that.
#pragma once

namespace guard {

// Character-set codes written into trailers.
inline constexpr unsigned char kAsciiCharSet = 4;
inline constexpr unsigned char kEbcdicCharSet = 8;
inline constexpr unsigned char kOtherCharSet = 16;
// Operating-system code written into trailers.
inline constexpr unsigned char kRunningOs = 4;

}  // namespace guard

extern "C" {
// Converts `buffer` in place from the character set `charSetId` (4 or 8) to
// the local one; 1039 for any other code, 1082 for a bad buffer or length.
int ConvertString(void* buffer, int length, unsigned char charSetId);
// Each byte b becomes a2e[b & 127].
void AsciiToEbc(void* buffer, int length);
// Each byte b becomes e2a[b].
void EbcToAscii(void* buffer, int length);
// Stores the local character-set code; 1039 when it is neither ASCII nor
// EBCDIC, 1082 without a target.
int SetLocalCharSetID(unsigned char* charSetId);
// Stores the operating-system code; 1082 without a target.
int SetRunningOS(unsigned char* osId);

// Converts `buffer` in place from `externalCCSID` to the local CCSID. On any
// failure the buffer is unchanged: 1054 no table for the pair (the call that
// selects such a pair; following calls for it give 1056), 1060 no local
// CCSID, 1057/1058 the table file cannot be read, 1280 + errno the table
// directory cannot be read, 1082 a bad buffer or length.
int ConvertStringUsingCCSID(void* buffer, long length, long externalCCSID);

// The calling thread's local CCSID, else the process-wide one; 0 when unset.
long getLocalCCSID(void);
// Sets the process-wide local CCSID.
void setLocalCCSID(long ccsid);
// Sets the calling thread's own local CCSID, which wins over the
// process-wide one until cleared.
void setThreadLocalCCSID(long ccsid);
void clearThreadLocalCCSID(void);
}

namespace guard {

// Gives the calling thread its own local CCSID for the length of a scope,
// then puts back what the thread had before (its own value, or none), so a
// call that sets it leaves the caller's setting in force on every path.
class ThreadLocalCCSIDScope {
 public:
  ThreadLocalCCSIDScope();
  ~ThreadLocalCCSIDScope();
  ThreadLocalCCSIDScope(const ThreadLocalCCSIDScope&) = delete;
  ThreadLocalCCSIDScope& operator=(const ThreadLocalCCSIDScope&) = delete;

  void Set(long ccsid) { setThreadLocalCCSID(ccsid); }

 private:
  bool wasSet_;
  long previous_;
};

}  // namespace guard
