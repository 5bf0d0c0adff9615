// The settings reference (docs/settings.md) against the settings the code
// reads: every setting name that the code spells as a whole string (what it
// hands to its settings call or to getenv, directly or through a named
// constant) must have its row in the reference, and every row of the
// reference must be a setting the code reads. Settings of features still
// being built stand in the reference's "coming" table until the code reads
// them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace guard::guide {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = GUARD_SOURCE_DIR;
const fs::path kReference = kSource / "docs" / "settings.md";

// Folders that hold no code of the system itself.
bool Skipped(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name == "tests" || name == "fuzz" || name == "bench" || name == "docs" || name.rfind("build", 0) == 0 ||
         name.rfind(".", 0) == 0;
}

bool IsCode(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".java";
}

// Setting name -> the first file that spells it.
std::map<std::string, std::string> SettingsInCode() {
  const std::regex literal("\"(PELORINE_[A-Z0-9_]+|PLRSDIR)\"");
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && Skipped(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !IsCode(it->path())) continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string code = text.str();
    for (std::sregex_iterator m(code.begin(), code.end(), literal); m != std::sregex_iterator(); ++m) {
      found.emplace((*m)[1], fs::relative(it->path(), kSource).string());
    }
  }
  return found;
}

struct Reference {
  std::set<std::string> read;    // rows of the reference
  std::set<std::string> coming;  // rows of the tables under a "Coming" heading
};

// The names in the first cell of every table row, by the section they are in.
Reference SettingsInReference() {
  const std::regex row(R"(^\| *`(PELORINE_[A-Z0-9_]+|PLRSDIR)` *\|)");
  Reference reference;
  std::ifstream in(kReference);
  bool coming = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) coming = line.find("Coming") != std::string::npos;
    std::smatch m;
    if (std::regex_search(line, m, row)) (coming ? reference.coming : reference.read).insert(m[1]);
  }
  return reference;
}

TEST(SettingsReference, ListsEverySettingTheCodeReads) {
  const Reference reference = SettingsInReference();
  for (const auto& [name, file] : SettingsInCode()) {
    EXPECT_TRUE(reference.read.count(name) == 1)
        << name << " is read by " << file << " but has no row in the reference tables of docs/settings.md"
        << (reference.coming.count(name) ? " (it is still in the coming table: move it into the reference)" : "");
  }
}

TEST(SettingsReference, DescribesOnlySettingsTheCodeReads) {
  const std::map<std::string, std::string> code = SettingsInCode();
  const Reference reference = SettingsInReference();
  EXPECT_GE(reference.read.size(), 10u) << "docs/settings.md lost its tables";
  for (const std::string& name : reference.read) {
    EXPECT_TRUE(code.count(name) == 1) << "docs/settings.md describes " << name << ", which no code reads";
  }
}

}  // namespace
}  // namespace guard::guide
