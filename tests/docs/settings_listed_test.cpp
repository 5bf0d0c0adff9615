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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

bool IsSettingName(std::string_view name) {
  if (name == "PLRSDIR") return true;
  constexpr std::string_view kPrefix = "PELORINE_";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : name) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Every text between two double quotes that is a whole setting name.
std::vector<std::string> QuotedNames(std::string_view code) {
  std::vector<std::string> names;
  for (size_t open = code.find('"'); open != std::string_view::npos; open = code.find('"', open + 1)) {
    const size_t close = code.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view text = code.substr(open + 1, close - open - 1);
    if (IsSettingName(text)) names.emplace_back(text);
  }
  return names;
}

// The setting a table row names in its first cell: "| `NAME` |".
std::string RowName(std::string_view line) {
  constexpr std::string_view kOpen = "| `";
  if (line.substr(0, kOpen.size()) != kOpen) return {};
  const size_t close = line.find('`', kOpen.size());
  if (close == std::string_view::npos) return {};
  const std::string_view name = line.substr(kOpen.size(), close - kOpen.size());
  const std::string_view rest = line.substr(close + 1);
  const size_t bar = rest.find_first_not_of(' ');
  return IsSettingName(name) && bar != std::string_view::npos && rest[bar] == '|' ? std::string(name) : "";
}

bool IsCode(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".java";
}

// Setting name -> the first file that spells it.
std::map<std::string, std::string> SettingsInCode() {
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
    for (const std::string& name : QuotedNames(text.str())) {
      found.emplace(name, fs::relative(it->path(), kSource).string());
    }
  }
  return found;
}

struct Reference {
  std::set<std::string> read;    // rows of the reference
  std::set<std::string> coming;  // rows of the tables under a "Coming" heading
  std::set<std::string> values;  // names a row gives as a value of its setting
};

// The setting names a row's values cell spells in backticks: values such as
// PELORINE_SENDER that look like settings.
void AddValueNames(std::string_view line, std::set<std::string>& values) {
  const size_t first = line.find('|', 1);
  if (first == std::string_view::npos) return;
  const size_t second = line.find('|', first + 1);
  const std::string_view cell = line.substr(first + 1, second == std::string_view::npos ? 0 : second - first - 1);
  for (size_t open = cell.find('`'); open != std::string_view::npos; open = cell.find('`', open + 1)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    if (IsSettingName(cell.substr(open + 1, close - open - 1))) values.emplace(cell.substr(open + 1, close - open - 1));
    open = close;
  }
}

// The names in the first cell of every table row, by the section they are in.
Reference SettingsInReference() {
  Reference reference;
  std::ifstream in(kReference);
  bool coming = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) coming = line.find("Coming") != std::string::npos;
    if (const std::string name = RowName(line); !name.empty()) {
      (coming ? reference.coming : reference.read).insert(name);
      AddValueNames(line, reference.values);
    }
  }
  return reference;
}

TEST(SettingsReference, ListsEverySettingTheCodeReads) {
  const Reference reference = SettingsInReference();
  for (const auto& [name, file] : SettingsInCode()) {
    if (reference.values.count(name) == 1) continue;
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
