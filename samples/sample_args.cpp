#include "samples/sample_args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace {

using guard::samples::kFileNameSize;
using guard::samples::kMaxRanges;
using guard::samples::kObjectNameSize;
using guard::samples::kRangeTextMax;

struct ARG_FLG {
  int action;
  uint32_t flags;
};

enum : uint32_t {
  kFlagEncrypt = 0x1,
  kFlagEncryptParts = 0x2,
  kFlagSign = 0x4,
  kFlagQueue = 0x10,
  kFlagFile = 0x40,
  kFlagBufferSize = 0x80,
  kFlagGet = 0x100,
  kFlagEncryptThenSign = 0x200,
  kFlagEncryptPartsThenSign = 0x400,
  kFlagSignThenEncrypt = 0x800,
  kFlagSignThenEncryptParts = 0x1000,
  kFlagEncryptAtOffsets = 0x2000,
  kFlagEncryptAtOffsetsThenSign = 0x4000,
  kFlagSignThenEncryptAtOffsets = 0x8000,
  kFlagRangeCount = 0x10000,
  kFlagRangeText = 0x20000,
};

constexpr ARG_FLG valid_cmb[] = {
    {1, 0x51},    {2, 0x52},  {9, 0x32050},  {3, 0x54},    {4, 0x1D0},  {4, 0x301D0},
    {5, 0x250},   {6, 0x450}, {10, 0x34050}, {7, 0x850},   {8, 0x1050}, {11, 0x38050},
    {0, 0},
};

// The program the usage names, as it was called: both samples share it.
constexpr std::string_view kProgramMark = "plr_op";
constexpr const char* kUsage[] = {
    "Usage is: plr_op -{s|r|e|w|x|y|z} -f<fname> [-c<cnt>] -q<qName> [-m<Qmgr>]",
    "          plr_op -g -f<fname> -l<msgLen> [-c<cnt>] -q<qName> [-m<Qmgr>] [-t<numTrailers>]",
    "  where: -s        - sign message before placing in queue",
    "         -e        - encrypt message before placing in queue",
    "         -r        - encrypt parts of message before placing in queue",
    "         -g        - get an Pelorined message from queue",
    "         -f<fname> - name of message file to Pelorine - mandatory",
    "         -c<cnt>   - repetitive count - optional",
    "         -q        - name of queue to place the message in - mandatory",
    "         -m        - name of queue manager to connect to - optional",
    "         -l        - size of msg buffer to allocate - mandatory for -g",
    "         -w        - encrypt then sign message before placing in queue",
    "         -x        - encrypt parts of message then sign before placing in queue",
    "         -y        - sign then encrypt message before placing in queue",
    "         -z        - sign then encrypt parts of message before placing in queue",
    "         -t        - number of trailers to analyze in Pelorined message (used with -g)",
};

// The program the usage names: the last one whose arguments were parsed.
std::string& UsageProgram() {
  static std::string program(kProgramMark);
  return program;
}

void NameUsageProgram(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return;
  const char* slash = std::strrchr(argv0, '/');
  UsageProgram() = slash != nullptr ? slash + 1 : argv0;
}

// One usage line, naming the program.
std::string UsageLine(std::string_view line) {
  std::string text(line);
  if (const size_t at = text.find(kProgramMark); at != std::string::npos) {
    text.replace(at, kProgramMark.size(), UsageProgram());
  }
  return text;
}

// Letters that only set a bit.
uint32_t SwitchFlag(char letter) {
  switch (letter) {
    case 'e': return kFlagEncrypt;
    case 'g': return kFlagGet;
    case 'o': return kFlagEncryptAtOffsets;
    case 'r': return kFlagEncryptParts;
    case 's': return kFlagSign;
    case 'u': return kFlagEncryptAtOffsetsThenSign;
    case 'v': return kFlagSignThenEncryptAtOffsets;
    case 'w': return kFlagEncryptThenSign;
    case 'x': return kFlagEncryptPartsThenSign;
    case 'y': return kFlagSignThenEncrypt;
    case 'z': return kFlagSignThenEncryptParts;
    default: return 0;
  }
}

// Letters that take a value, with the bit they set (0 for none) and their
// two messages.
struct ValueOption {
  char letter;
  uint32_t flag;
  const char* missing;
  const char* refused;
};

constexpr ValueOption kValueOptions[] = {
    {'a', kFlagRangeCount, "\nNumber of ranges expected", "\nInvalid number of ranges <%s>"},
    {'b', kFlagRangeText, "\nGetPLR_PUTArgs:Encryption Offset/length string expected",
     "\nInvalid offset string <%s>"},
    {'c', 0, "\nCount expected", "\nInvalid count <%s>"},
    {'f', kFlagFile, "\nFile name expected", "\nInvalid file name <%s>"},
    {'l', kFlagBufferSize, "\nMsg. buffer size expected", "\nInvalid message buffer size <%s>"},
    {'m', 0, "\nQueue manager name expected", "\nInvalid queue manager name <%s>"},
    {'q', kFlagQueue, "\nQueue name expected", "\nInvalid queue name <%s>"},
    {'t', 0, "\nNumber of trailers expected", "\nInvalid number of trailers <%s>"},
};

const ValueOption* FindValueOption(char letter) {
  for (const ValueOption& option : kValueOptions) {
    if (option.letter == letter) return &option;
  }
  return nullptr;
}

// Numeric option values: the first nine characters, their leading decimal
// digits; no digits reads as 0.
PLRLONG OptionNumber(std::string_view text) {
  PLRLONG value = 0;
  for (char c : text.substr(0, 9)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// One item of a range list: a whole decimal number within [low, high].
bool RangeItem(const std::string& item, long low, long high, long& value) {
  if (item.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(item.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// The parse of one command line.
class ArgParser {
 public:
  ArgParser(int argc, char* const* argv, char* fileName, char* queueName, PLRLONG* count,
            char* qmgrName, PLRLONG* bufSize, PLRLONG* numTrailers, RANGE* ranges,
            short* numRanges)
      : argc_(argc), argv_(argv), fileName_(fileName), queueName_(queueName), count_(count),
        qmgrName_(qmgrName), bufSize_(bufSize), numTrailers_(numTrailers), ranges_(ranges),
        numRanges_(numRanges) {}

  int Parse(uint32_t& flags) {
    for (next_ = 1; next_ < argc_;) {
      const char* arg = argv_[next_++];
      if (arg[0] != '-') {
        guard::LogFormat("\nInvalid switch <%s>, '-' expected", arg);
        return -1;
      }
      const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
      const uint32_t flag = letter != '\0' && arg[2] == '\0' ? SwitchFlag(letter) : 0;
      const ValueOption* option = letter != '\0' ? FindValueOption(letter) : nullptr;
      if (flag != 0) {
        flags |= flag;
      } else if (option != nullptr) {
        flags |= option->flag;
        if (TakeValue(*option, arg + 2) != 0) return -1;
      } else {
        guard::LogFormat("\nInvalid option <%s>", arg);
        return -1;
      }
    }
    return 0;
  }

 private:
  // The value attached to the option, else the next argument.
  int TakeValue(const ValueOption& option, const char* attached) {
    const char* value = attached;
    if (*value == '\0') {
      if (next_ >= argc_) {
        guard::LogFormat("%s", option.missing);
        return option.letter == 'b' ? extractRanges(*numRanges_, "", ranges_) : -1;
      }
      value = argv_[next_];
      if (value[0] != '-') ++next_;
    }
    return Store(option, value);
  }

  int Refuse(const ValueOption& option, const char* value) {
    guard::LogFormat(option.refused, value);
    return -1;
  }

  int Store(const ValueOption& option, const char* value) {
    char text[kRangeTextMax + 1];
    switch (option.letter) {
      case 'a':
        if (GetString(value, text, kRangeTextMax) != 0) return Refuse(option, value);
        if (OptionNumber(text) > kMaxRanges) return Refuse(option, value);
        *numRanges_ = static_cast<short>(OptionNumber(text));
        return 0;
      case 'b':
        // The ranges are parsed at once, so -a must come first.
        if (GetString(value, text, kRangeTextMax) != 0) {
          Refuse(option, value);
          text[0] = '\0';
        }
        return extractRanges(*numRanges_, text, ranges_);
      case 'c':
        if (GetString(value, text, kRangeTextMax) != 0) return Refuse(option, value);
        *count_ = std::max<PLRLONG>(OptionNumber(text), 1);
        return 0;
      case 'f':
        return GetString(value, fileName_, kFileNameSize - 1) == 0 ? 0 : Refuse(option, value);
      case 'l':
        if (GetString(value, text, kRangeTextMax) != 0) return Refuse(option, value);
        *bufSize_ = OptionNumber(text);
        return 0;
      case 'm':
        return GetString(value, qmgrName_, kObjectNameSize - 1) == 0 ? 0 : Refuse(option, value);
      case 'q':
        return GetString(value, queueName_, kObjectNameSize - 1) == 0 ? 0 : Refuse(option, value);
      case 't':
        if (GetString(value, text, kRangeTextMax) != 0) return Refuse(option, value);
        *numTrailers_ = OptionNumber(text);
        return 0;
      default:
        return -1;
    }
  }

  int argc_;
  char* const* argv_;
  int next_ = 1;
  char* fileName_;
  char* queueName_;
  PLRLONG* count_;
  char* qmgrName_;
  PLRLONG* bufSize_;
  PLRLONG* numTrailers_;
  RANGE* ranges_;
  short* numRanges_;
};

}  // namespace

extern "C" int GetString(const char* source, char* target, int limit) {
  if (source[0] == '-') return -1;
  const size_t length = std::strlen(source);
  if (length > static_cast<size_t>(limit)) return -1;
  std::memcpy(target, source, length + 1);
  return 0;
}

extern "C" int CheckValidArgs(int* action, uint32_t flags) {
  for (const ARG_FLG* row = valid_cmb; row->action != 0; ++row) {
    if (row->flags == flags) {
      *action = row->action;
      return 0;
    }
  }
  return -1;
}

extern "C" void DisplayHelp(void) {
  for (const char* line : kUsage) guard::LogFormat("\n%s", UsageLine(line).c_str());
  guard::LogFormat("\n");
}

extern "C" const char* UsageText(const char* argv0) {
  NameUsageProgram(argv0);
  static std::string text;
  text.clear();
  for (const char* line : kUsage) text.append(UsageLine(line)).append("\n");
  return text.c_str();
}

extern "C" int extractRanges(short numRanges, const char* text, RANGE* ranges) {
  std::vector<std::string> items;
  std::string_view rest(text);
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
    items.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  // The text after the last comma must be the final length.
  if (items.size() % 2 == 0) {
    guard::LogFormat("\nextractRanges:Final range length parameter missing");
    return -1;
  }
  items.emplace_back(rest);
  const size_t pairs = items.size() / 2;
  if (numRanges < 0 || numRanges > kMaxRanges || pairs != static_cast<size_t>(numRanges)) {
    guard::LogFormat("\nextractRanges:Range count <%i> does not equal count of initializer pairs",
              numRanges);
    return -1;
  }
  std::vector<RANGE> parsed(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    long offset = 0;
    long length = 0;
    if (!RangeItem(items[2 * i], INT32_MIN, INT32_MAX, offset) ||
        !RangeItem(items[2 * i + 1], INT16_MIN, INT16_MAX, length)) {
      guard::LogFormat("\nInvalid offset string <%s>", text);
      return -1;
    }
    parsed[i] = RANGE{static_cast<int32_t>(offset), static_cast<int16_t>(length), 0};
  }
  std::copy(parsed.begin(), parsed.end(), ranges);
  return 0;
}

extern "C" int GetPLR_PUTArgs(int argc, char* const* argv, int* action, char* fileName,
                              char* queueName, PLRLONG* count, char* qmgrName, char* /*userId*/,
                              char* /*password*/, PLRLONG* bufSize, char* /*destId*/,
                              PLRLONG* numTrailers, RANGE* ranges, short* numRanges) {
  if (argc > 0) NameUsageProgram(argv[0]);
  *count = 1;
  *numTrailers = 0;
  *action = 0;
  *numRanges = 0;
  qmgrName[0] = '\0';
  queueName[0] = '\0';

  uint32_t flags = 0;
  ArgParser parser(argc, argv, fileName, queueName, count, qmgrName, bufSize, numTrailers, ranges,
                   numRanges);
  if (parser.Parse(flags) != 0) return -1;
  if (CheckValidArgs(action, flags) != 0) {
    guard::LogFormat("\nInvalid argument combination");
    DisplayHelp();
    return -1;
  }
  return 0;
}
