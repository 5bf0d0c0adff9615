#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// A JVM binds each native of the class by its exported name alone, so the
// class must declare exactly the natives the library implements, spelled
// exactly so. javac writes their names into the header it generates.
TEST(JavaClass, DeclaresTheThirteenNatives) {
  std::ifstream header(PELORINE_JNI_HEADER);
  ASSERT_TRUE(header) << PELORINE_JNI_HEADER;
  std::stringstream text;
  text << header.rdbuf();
  const std::string content = text.str();

  std::set<std::string> declared;
  const std::regex name(R"(JNIEXPORT \w+ JNICALL (Java_com_varnel_pelorine_Pelorine_\w+))");
  for (std::sregex_iterator it(content.begin(), content.end(), name), end; it != end; ++it) {
    declared.insert((*it)[1]);
  }
  const std::string prefix = "Java_com_varnel_pelorine_Pelorine_";
  std::set<std::string> expected;
  for (const char* method :
       {"SignMsg", "EncryptMsg", "SignThenEncrypt", "EncryptThenSign", "AnalyzeMsg", "AnalyzeMsgAll",
        "AnalyzeMsgMultiple", "GetLastError", "SetLocalCCSID", "SetMQFormat", "GetTrailerFormat",
        "CreateAPIContext", "DestroyAPIContext"}) {
    expected.insert(prefix + method);
  }
  EXPECT_EQ(declared, expected);
}

}  // namespace
