#include <gtest/gtest.h>

#include <fstream>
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

  // Every declaration reads "JNIEXPORT <type> JNICALL <name>".
  std::set<std::string> declared;
  const std::string marker = "JNICALL ";
  for (size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at)) {
    at += marker.size();
    const size_t end = content.find_first_of(" \n\r(", at);
    declared.insert(content.substr(at, end - at));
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
