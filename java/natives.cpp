// The static natives of com.varnel.pelorine.Pelorine over the message-
// protection interface. No native throws: a failure returns 0, an empty array
// or null, and its status is kept for GetLastError. Every length argument is
// checked against its array, so nothing is read or written beyond one.
#include <jni.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <vector>

#include "core/status.h"
#include "guard_api.h"
#include "platform/crypto/secure_buffer.h"

namespace {

// Status of the last failing native of the process, whichever Java thread
// it ran on; any thread may read it.
std::atomic<int> lastError{0};

// Extra bytes of the work buffer beyond the message length, and the margin Protect keeps below
// INT32_MAX: a 100-byte message is protected in a buffer of 50100 bytes.
constexpr jint kProtectionRoom = 50000;

// Callers that return something else write `return Failed(status), 0;`: the comma drops the status
// and yields the native's own failure value. A success doesn't reset lastError, so the last
// failure stays readable.
int Failed(int status) {
  lastError = status;
  return status;
}

// The elements of a Java byte array for the length of a scope; `copyBack`
// releases them with mode 0 so that changes reach the array.
class Elements {
 public:
  // A null array leaves data_ null and length_ 0, so Holds refuses every length, even 0. The JVM
  // may hand out a copy instead of the array itself, so writes count as delivered only once the
  // destructor has released the elements.
  Elements(JNIEnv* env, jbyteArray array, bool copyBack = false) : env_(env), array_(array), copyBack_(copyBack) {
    if (array != nullptr) {
      length_ = env->GetArrayLength(array);
      data_ = env->GetByteArrayElements(array, nullptr);
    }
  }
  // JNI_ABORT drops a possible copy without writing it back, which suits input arrays. Mode 0
  // writes back on every way out of the scope, error returns included.
  ~Elements() {
    if (data_ != nullptr) env_->ReleaseByteArrayElements(array_, data_, copyBack_ ? 0 : JNI_ABORT);
  }
  // A copy of the object would release the same elements twice.
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;
  jbyte* data() const { return data_; }
  // Whether the array exists and holds `length` bytes.
  bool Holds(jint length) const { return data_ != nullptr && length >= 0 && length <= length_; }

 private:
  // A JNIEnv belongs to one thread and the array reference to the running native call, so an
  // object must not outlive that call.
  JNIEnv* env_;
  jbyteArray array_;
  bool copyBack_;
  jsize length_ = 0;
  jbyte* data_ = nullptr;
};

// The UTF-8 characters of a Java string for the length of a scope.
class Utf {
 public:
  // The characters are zero-terminated modified UTF-8. A null string and a failed conversion both
  // leave chars_ null; the natives report either as kJniStringCharsNull.
  Utf(JNIEnv* env, jstring text) : env_(env), text_(text) {
    if (text != nullptr) chars_ = env->GetStringUTFChars(text, nullptr);
  }
  ~Utf() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  // A copy would release the characters a second time.
  Utf(const Utf&) = delete;
  Utf& operator=(const Utf&) = delete;
  const char* c_str() const { return chars_; }
  bool ok() const { return chars_ != nullptr; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_ = nullptr;
};

using ProtectCall = std::function<int(const void* in, PLRLONG inLen, void* out, PLRLONG* outLen)>;

// Protects the first `inLen` bytes of `msg` into `out` (`outLength` given);
// the protected length, 0 on failure.
jint Protect(JNIEnv* env, jbyteArray msg, jint inLen, jbyteArray out, jint outLength,
             std::initializer_list<const Utf*> strings, const ProtectCall& call) {
  // Allocation of the work buffer can throw, and a C++ exception must not unwind into the JVM; it
  // becomes a status here.
  try {
    Elements input(env, msg);
    if (input.data() == nullptr) return Failed(guard::kJniArrayElementsNull), 0;
    // Checked here for all natives, before the call runs, so that their lambdas can pass c_str()
    // on without a null check.
    for (const Utf* s : strings) {
      if (!s->ok()) return Failed(guard::kJniStringCharsNull), 0;
    }
    // Holds comes first because it turns away negative lengths before the conversion to size_t.
    // The second bound keeps inLen + kProtectionRoom within 32 bits: the largest length accepted
    // is 2147483647 - 50000 = 2147433647.
    if (!input.Holds(inLen) || inLen > INT32_MAX - kProtectionRoom) return Failed(guard::kInvalidParameters), 0;
    // The result is built apart from the Java array, so a failed operation leaves the caller's
    // output array as it was.
    guard::crypto::SecureBuffer work(static_cast<size_t>(inLen) + kProtectionRoom);
    // Goes in as the capacity of the work buffer and is read afterwards as the length of the
    // protected message.
    PLRLONG length = static_cast<PLRLONG>(work.size());
    int rc = call(input.data(), inLen, work.data(), &length);
    if (rc != guard::kOk) return Failed(rc), 0;
    // Taken only after the operation succeeded, with copy-back so that the memcpy below reaches
    // Java. The test that follows is strict for outLength: with 300 given, a result of 299 bytes
    // is delivered and one of 300 is refused.
    Elements output(env, out, true);
    if (output.data() == nullptr) return Failed(guard::kJniArrayElementsNull), 0;
    // The protected message must fit the length given and the array itself.
    if (length >= outLength || !output.Holds(length)) return Failed(guard::kOutputTooShort), 0;
    std::memcpy(output.data(), work.data(), static_cast<size_t>(length));
    return length;
  } catch (const std::bad_alloc&) {
    return Failed(guard::kNoMemory), 0;
  }
}

using AnalyzeCall = std::function<int(const void* in, PLRLONG inLen, void* out, PLRLONG* outLen)>;

// Tells failure apart from null, which is left for the case that the JVM could not make an array.
jbyteArray EmptyArray(JNIEnv* env) { return env->NewByteArray(0); }

// Analyses the first `inLen` bytes of `msg`; the plain message, empty on failure.
jbyteArray Analyze(JNIEnv* env, jbyteArray msg, jint inLen, std::initializer_list<const Utf*> strings,
                   const AnalyzeCall& call) {
  try {
    Elements input(env, msg);
    if (input.data() == nullptr) return Failed(guard::kJniArrayElementsNull), EmptyArray(env);
    for (const Utf* s : strings) {
      if (!s->ok()) return Failed(guard::kJniStringCharsNull), EmptyArray(env);
    }
    // Also keeps a negative length from becoming a huge size_t in the allocation below. A length
    // of 0 passes and is left to the analysis to judge.
    if (!input.Holds(inLen)) return Failed(guard::kInvalidParameters), EmptyArray(env);
    // Wiped when released: it holds plaintext.
    guard::crypto::SecureBuffer work(static_cast<size_t>(inLen));
    // Capacity on the way in, plain length on the way out; the plain message gets no more room
    // than the protected one took.
    PLRLONG length = inLen;
    const int rc = call(input.data(), inLen, work.data(), &length);
    if (rc != guard::kOk) return Failed(rc), EmptyArray(env);
    jbyteArray plain = env->NewByteArray(length);
    // Returns null instead of EmptyArray: after a failed allocation an exception may be pending in
    // the JVM, and another NewByteArray must not be called then.
    if (plain == nullptr) return Failed(guard::kJniNewArrayNull), nullptr;
    env->SetByteArrayRegion(plain, 0, length, reinterpret_cast<const jbyte*>(work.data()));
    return plain;
  } catch (const std::bad_alloc&) {
    return Failed(guard::kNoMemory), EmptyArray(env);
  }
}

// The text must be zero-terminated modified UTF-8, as NewStringUTF expects.
jstring NewString(JNIEnv* env, const char* text) {
  jstring result = env->NewStringUTF(text);
  if (result == nullptr) Failed(guard::kJniNewStringNull);
  return result;
}

// A string of one char per byte: bytes of another character set, which are
// no UTF-8, keep their number and their values.
jstring NewStringOfBytes(JNIEnv* env, std::span<const char> bytes) {
  // Sized by the format field of the trailer, so longer input is cut to that many characters. An
  // empty span gives an empty string, not null.
  std::array<jchar, sizeof TRAILER_INFO{}.mdFormat> chars{};
  const size_t count = std::min(bytes.size(), chars.size());
  // Without the cast a signed char would be sign-extended: byte 0xD4 would become 0xFFD4 instead
  // of 0x00D4.
  for (size_t i = 0; i < count; ++i) chars[i] = static_cast<unsigned char>(bytes[i]);
  jstring result = env->NewString(chars.data(), static_cast<jsize>(count));
  if (result == nullptr) Failed(guard::kJniNewStringNull);
  return result;
}

}  // namespace

extern "C" {

// The JVM finds a native by this exported name, so it has to match the Java package, class and
// method.
JNIEXPORT jint JNICALL Java_com_varnel_pelorine_Pelorine_SignMsg(JNIEnv* env, jclass, jbyteArray msg, jint inlen,
                                                                 jbyteArray signedMsg, jint signedBufferLength,
                                                                 jstring userid, jstring password) {
  const Utf user(env, userid), passw(env, password);
  // The lambda captures the strings by reference; that holds because Protect runs it before it
  // returns.
  return Protect(env, msg, inlen, signedMsg, signedBufferLength, {&user, &passw},
                 [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
                   return PLR_Sign(user.c_str(), passw.c_str(), in, n, out, len);
                 });
}

JNIEXPORT jint JNICALL Java_com_varnel_pelorine_Pelorine_EncryptMsg(JNIEnv* env, jclass, jbyteArray msg, jint inLen,
                                                                    jbyteArray encryptedMsg,
                                                                    jint encryptedBufferLength, jstring userid) {
  const Utf user(env, userid);
  return Protect(env, msg, inLen, encryptedMsg, encryptedBufferLength, {&user},
                 [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
                   // The only string here is userid; encryption alone takes no password.
                   return PLR_Encrypt(user.c_str(), in, n, out, len, nullptr, nullptr);
                 });
}

JNIEXPORT jint JNICALL Java_com_varnel_pelorine_Pelorine_SignThenEncrypt(JNIEnv* env, jclass, jbyteArray msg,
                                                                         jint inLen, jbyteArray signedEncryptedMsg,
                                                                         jint signedEncryptedBufferLength,
                                                                         jstring destid, jstring userid,
                                                                         jstring password) {
  const Utf dest(env, destid), user(env, userid), passw(env, password);
  return Protect(env, msg, inLen, signedEncryptedMsg, signedEncryptedBufferLength, {&dest, &user, &passw},
                 [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
                   // Java passes the recipient first, the interface takes it third. All three are
                   // plain character pointers, so the compiler would not notice a swap. The format
                   // name is padded with blanks to the eight characters of an MQ format field.
                   return PLR_SignThenEncrypt(user.c_str(), passw.c_str(), dest.c_str(), in, n, out, len, nullptr,
                                              nullptr, "MQSTR   ");
                 });
}

JNIEXPORT jint JNICALL Java_com_varnel_pelorine_Pelorine_EncryptThenSign(JNIEnv* env, jclass, jbyteArray msg,
                                                                         jint inLen, jbyteArray encryptedSignedMsg,
                                                                         jint encryptedSignedBufferLength,
                                                                         jstring destid, jstring userid,
                                                                         jstring password) {
  const Utf dest(env, destid), user(env, userid), passw(env, password);
  return Protect(env, msg, inLen, encryptedSignedMsg, encryptedSignedBufferLength, {&dest, &user, &passw},
                 [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
                   // Same argument order as in SignThenEncrypt: user, password, then recipient.
                   return PLR_EncryptThenSign(user.c_str(), passw.c_str(), dest.c_str(), in, n, out, len, nullptr,
                                              nullptr, "MQSTR   ");
                 });
}

JNIEXPORT jbyteArray JNICALL Java_com_varnel_pelorine_Pelorine_AnalyzeMsg(JNIEnv* env, jclass, jbyteArray msg,
                                                                          jint inMsgLen, jstring Password) {
  const Utf passw(env, Password);
  return Analyze(env, msg, inMsgLen, {&passw}, [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
    return PLR_Analyze(passw.c_str(), in, n, out, len);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_varnel_pelorine_Pelorine_AnalyzeMsgAll(JNIEnv* env, jclass, jbyteArray msg,
                                                                             jint inMsgLen, jstring Userid,
                                                                             jstring Password, jint numTrailers) {
  const Utf user(env, Userid), passw(env, Password);
  return Analyze(env, msg, inMsgLen, {&user, &passw}, [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
    // A local copy, because the interface takes the count by pointer; whatever it holds afterwards
    // is not handed back to Java.
    PLRLONG count = numTrailers;
    return PLR_AnalyzeAll(user.c_str(), passw.c_str(), in, n, out, len, &count);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_varnel_pelorine_Pelorine_AnalyzeMsgMultiple(JNIEnv* env, jclass,
                                                                                  jbyteArray msg, jint inMsgLen,
                                                                                  jstring Userid, jstring Password) {
  const Utf user(env, Userid), passw(env, Password);
  return Analyze(env, msg, inMsgLen, {&user, &passw}, [&](const void* in, PLRLONG n, void* out, PLRLONG* len) {
    return PLR_AnalyzeMultiple(user.c_str(), passw.c_str(), in, n, out, len);
  });
}

// Gives the text of the status, not its number. Since the status is shared by the process, a
// failure on another thread may have replaced the one the caller is asking about.
JNIEXPORT jstring JNICALL Java_com_varnel_pelorine_Pelorine_GetLastError(JNIEnv* env, jclass) {
  return NewString(env, PLR_ErrorMsg(lastError));
}

JNIEXPORT void JNICALL Java_com_varnel_pelorine_Pelorine_SetLocalCCSID(JNIEnv*, jclass, jint ccsid) {
  PLR_SetLocalCCSID(ccsid);
}

JNIEXPORT void JNICALL Java_com_varnel_pelorine_Pelorine_SetMQFormat(JNIEnv* env, jclass, jbyteArray msg,
                                                                     jint msgLength, jstring mdFormat) {
  // The format is changed in place, so the elements are copied back when this scope ends. Java
  // gets no result and learns of a failure through GetLastError.
  Elements message(env, msg, true);
  if (message.data() == nullptr) return static_cast<void>(Failed(guard::kJniArrayElementsNull));
  const Utf format(env, mdFormat);
  if (!format.ok()) return static_cast<void>(Failed(guard::kJniStringCharsNull));
  if (!message.Holds(msgLength)) return static_cast<void>(Failed(guard::kInvalidParameters));
  const int rc = PLR_SetMQFormat(message.data(), msgLength, format.c_str());
  if (rc != guard::kOk) Failed(rc);
}

JNIEXPORT jstring JNICALL Java_com_varnel_pelorine_Pelorine_GetTrailerFormat(JNIEnv* env, jclass, jbyteArray msg,
                                                                             jint msgLength) {
  // Zeroed first, then filled inside the inner block, which releases the message before the result
  // string is created.
  TRAILER_INFO info{};
  {
    Elements message(env, msg);
    if (message.data() == nullptr) return Failed(guard::kJniArrayElementsNull), nullptr;
    if (!message.Holds(msgLength)) return Failed(guard::kInvalidParameters), nullptr;
    PLR_GetTrailerInfo(message.data(), msgLength, &info);
  }
  // A message without a protecting trailer is no failure: it gives an empty string and leaves
  // lastError alone, whereas null reports an error.
  const bool carries = info.type != PLR_TRAILER_NONE && info.type != PLR_TRAILER_NO_ACTION;
  return NewStringOfBytes(env, carries ? std::span<const char>(info.mdFormat) : std::span<const char>());
}

// Unlike the protecting natives, returns 0 for success and the status itself on failure.
JNIEXPORT jint JNICALL Java_com_varnel_pelorine_Pelorine_CreateAPIContext(JNIEnv*, jclass, jint nKeyReusesMax,
                                                                          jint keygenerationinterval,
                                                                          jint nHMACKeyReusesMax,
                                                                          jint HMACkeygenerationinterval, jint debug) {
  // Filled by position: debug comes second in the record although Java passes it last.
  PLR_APICONTEXT context{1, debug, nKeyReusesMax, keygenerationinterval, nHMACKeyReusesMax,
                         HMACkeygenerationinterval};
  const int rc = PLR_CreateAPIContext(&context);
  return rc != 0 ? Failed(rc) : 0;
}

// Follows CreateAPIContext in its result: 0 for success, otherwise the status, which is also kept
// for GetLastError.
JNIEXPORT jint JNICALL Java_com_varnel_pelorine_Pelorine_DestroyAPIContext(JNIEnv*, jclass) {
  PLR_APICONTEXT context{};
  const int rc = PLR_DestroyAPIContext(&context);
  return rc != 0 ? Failed(rc) : 0;
}

}  // extern "C"
