#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The names a shared library makes visible to its users.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], kind[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(ApiExports, GuardApiExportsExactlyItsCalls) {
  const std::set<std::string> expected = {
      "PLR_Analyze",         "PLR_AnalyzeAll",        "PLR_AnalyzeAtOffsets",         "PLR_AnalyzeMultiple",
      "PLR_ComposeMessage",  "PLR_CreateAPIContext",  "PLR_DecomposeMessage",         "PLR_DestroyAPIContext",
      "PLR_Encrypt",         "PLR_EncryptAtOffsets",  "PLR_EncryptAtOffsetsThenSign", "PLR_EncryptThenSign",
      "PLR_ErrorMsg",        "PLR_GetApplicationFields", "PLR_GetKey",               "PLR_GetTrailerInfo",
      "PLR_RangeCount",      "PLR_SetLocalCCSID",     "PLR_SetMQFormat",              "PLR_Sign",
      "PLR_SignThenEncrypt", "PLR_SignThenEncryptAtOffsets", "PLR_Version",
  };
  EXPECT_EQ(expected.size(), 23u);

  EXPECT_EQ(DefinedDynamicSymbols(GUARD_API_LIBRARY), expected);
}

TEST(ApiExports, PlrApiExportsExactlyItsCalls) {
  const std::set<std::string> expected = {"S_MQCreateAPIContext", "S_MQDestroyAPIContext", "S_MQErrorMsg",
                                          "S_MQGET", "S_MQPUT", "S_MQVersion"};
  EXPECT_EQ(DefinedDynamicSymbols(PLR_API_LIBRARY), expected);
}

TEST(ApiExports, PlrJapiExportsOnlyTheNatives) {
  const std::set<std::string> names = DefinedDynamicSymbols(PLR_JAPI_LIBRARY);
  EXPECT_EQ(names.size(), 13u);
  for (const std::string& name : names) EXPECT_EQ(name.rfind("Java_com_varnel_pelorine_Pelorine_", 0), 0u) << name;
}

}  // namespace
