// The natives' last error is one value for the whole process, written by
// every failing native and read by GetLastError on any Java thread. Built
// with ThreadSanitizer, which reports any unsynchronised access to it.
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <thread>

#include "com_varnel_pelorine_Pelorine.h"
#include "core/status.h"
#include "guard_api.h"

namespace {

// The text the last GetLastError asked the virtual machine to make.
const char* lastText = nullptr;

// Just enough of a virtual machine: the natives below touch nothing else.
JNIEnv* Environment() {
  static JNINativeInterface_ functions = [] {
    JNINativeInterface_ f{};
    f.NewStringUTF = [](JNIEnv*, const char* text) -> jstring {
      lastText = text;
      static int someString;
      return reinterpret_cast<jstring>(&someString);
    };
    return f;
  }();
  static JNIEnv env{&functions};
  return &env;
}

TEST(JavaLastError, FailingOnOneThreadWhileAnotherReadsDoesNotRace) {
  JNIEnv* env = Environment();
  constexpr int kRounds = 2000;
  std::atomic<bool> start{false};
  std::thread failing([&] {
    while (!start) {
    }
    // No message array: each call fails before it touches the machine.
    for (int i = 0; i < kRounds; ++i)
      Java_com_varnel_pelorine_Pelorine_SignMsg(env, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
  });
  start = true;
  for (int i = 0; i < kRounds; ++i) Java_com_varnel_pelorine_Pelorine_GetLastError(env, nullptr);
  failing.join();
  Java_com_varnel_pelorine_Pelorine_GetLastError(env, nullptr);
  EXPECT_STREQ(lastText, PLR_ErrorMsg(guard::kJniArrayElementsNull));
}

}  // namespace
