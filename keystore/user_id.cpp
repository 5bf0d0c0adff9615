#include "keystore/user_id.h"

#include <cctype>

#include "core/log.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/records.h"

namespace guard {
namespace {

// The length of the UTF-8 character at the start of `text` and its code
// point; 0 when the bytes there are no valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
size_t Utf8Character(std::string_view text, char32_t& c) {
  struct Lead {
    unsigned char mask, value;
    size_t length;
    char32_t minimum;
  };
  static constexpr Lead kLeads[] = {{0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800},
                                    {0xF8, 0xF0, 4, 0x10000}};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  for (const Lead& lead : kLeads) {
    if ((byte(0) & lead.mask) != lead.value) continue;
    if (text.size() < lead.length) return 0;
    c = byte(0) & static_cast<unsigned char>(~lead.mask);
    for (size_t i = 1; i < lead.length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
      c = (c << 6) | (byte(i) & 0x3F);
    }
    const bool valid = c >= lead.minimum && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    return valid ? lead.length : 0;
  }
  return 0;
}

struct Range {
  char32_t first, last;
};

// Unicode's format characters (Cf), and its separators (Zs, Zl, Zp) but the
// blank: they show as nothing, as a blank that is none, or change the order
// in which what follows them is shown.
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// C0 and C1 controls and DEL (escape sequences begin with them), the hidden
// characters above, and the '*' of a pattern.
bool IsForbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '*') return true;
  for (const Range& range : kHidden) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace

int CheckUserIdText(std::string_view id, const char** why) {
  const char* fault = nullptr;
  int status = kOk;
  if (id.empty()) {
    status = kIdBlank, fault = "is empty";
  } else if (id.size() >= kUserIdSize) {
    status = kInputTooLong, fault = "is longer than 47 bytes";
  }
  for (size_t at = 0; status == kOk && at < id.size();) {
    char32_t c = 0;
    const size_t length = Utf8Character(id.substr(at), c);
    if (length == 0) {
      status = kInvalidCharacterSet, fault = "is not UTF-8";
    } else if (IsForbidden(c)) {
      status = kInvalidCharacterSet, fault = "holds a control, format or separator character or '*'";
    }
    at += length;
  }
  if (why != nullptr) *why = fault;
  return status;
}

std::string FoldedUserId(std::string_view id) {
  std::string folded;
  bool blank = false;
  for (char c : id) {
    if (c == ' ') {
      blank = !folded.empty();
      continue;
    }
    if (blank) folded += ' ';
    blank = false;
    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

int FindLookAlikeIn(StorageEngine& engine, CLN_HND handle, const KEY& id, KEY& lookAlike) {
  if (!IsValidKey(id)) return kInvalidKeySize;
  const std::string_view wanted(reinterpret_cast<const char*>(id.keyBuf), static_cast<size_t>(id.keyLen));
  const std::string folded = FoldedUserId(wanted);
  bool found = false;
  KEY key{};
  int rc = engine.DBGetFirst(nullptr, &key, handle, StorageEngine::kKeyOnly);
  for (; rc == kOk; rc = engine.DBGetNext(nullptr, &key, handle, StorageEngine::kKeyOnly)) {
    // The keys of the master, control and mapping records begin with a zero byte.
    if (!IsValidKey(key) || key.keyBuf[0] == 0) continue;
    const std::string_view other(reinterpret_cast<const char*>(key.keyBuf), static_cast<size_t>(key.keyLen));
    if (other == wanted) return kUserNotFound;
    if (!found && FoldedUserId(other) == folded) {
      found = true;
      lookAlike = key;
    }
  }
  if (rc != kEndOfFile) return rc;
  return found ? kOk : kUserNotFound;
}

int CheckNewUserId(std::string_view id, CLN_HND handle) {
  const char* why = nullptr;
  int rc = CheckUserIdText(id, &why);
  KEY key{};
  KEY lookAlike{};
  if (rc == kOk && !MakeUserKey(id, key)) rc = kInputTooLong;
  // One request: the database server walks its keys, not the caller key by key.
  if (rc == kOk) rc = GetLookAlikeKey(key, lookAlike, handle);
  if (rc == kUserNotFound) {
    rc = kOk;
  } else if (rc == kOk) {
    rc = kInvalidRequest;
    why = "looks like another user's (letter case and blanks aside)";
  }
  if (why != nullptr) LogFormat("\nA new user id is refused: it %s.", why);
  return rc;
}

}  // namespace guard
