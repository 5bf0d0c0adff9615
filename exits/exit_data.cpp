/*
 * Turns the letters of an exit's data field into settings in the channel's data area.
 * ParseExitData upper-cases the field, switches debugging on ahead of everything else, works out
 * the environment from the exit id and channel type, and then gives each position in turn to one
 * LetterParser. The parser skips or warns about letters that do not fit the environment. A
 * certificate option goes on through SetEmbedCertOptions to GetBinaryParmFromNumericInput, and
 * only its failure ends the parse early.
 */
#include "exits/exit_data.h"

#include <cctype>
#include <cstdint>

#include "core/log.h"
#include "core/status.h"
#include "exits/exit_fields.h"
#include "protect/keyreuse_ops.h"

namespace guard::exits {
namespace {

constexpr size_t kSecurityDataLength = 20;  // the rest of SCYDATA holds the control record
constexpr uint8_t kOcspRequested = 0x40;
// Digits beyond what any valid setting has only need to keep the value out
// of the table.
constexpr long kValueCap = 0x10000;

struct ValidSetting {
  char letter;
  long value;
};

// High nibble: the chain; low nibble: how often it is embedded.
constexpr ValidSetting kValidSettings[] = {{'C', 0x01}, {'C', 0x11}, {'C', 0x21}, {'C', 0x02}, {'C', 0x12},
                                           {'C', 0x22}, {'C', 0x03}, {'C', 0x13}, {'C', 0x23}};

// Letter and value must match one entry exactly; a number with extra high digits is refused, not
// masked down.
bool IsValidSetting(char letter, long value) {
  for (const ValidSetting& s : kValidSettings) {
    if (s.letter == letter && s.value == value) return true;
  }
  return false;
}

// The level is still in its high nibble, so it is compared with 0x10 and 0x20, not 1 and 2; 0
// means the user certificate alone.
const char* ChainText(long trustLevel) {
  switch (trustLevel) {
    case 0x10: return "A chain of certificates back to a trusted certificate";
    case 0x20: return "A chain of certificates back to a root certificate";
    default: return "User certificate";
  }
}

const char* FrequencyText(long embedFreq) {
  switch (embedFreq) {
    case 1: return " will be added to each signed message, if the certificate is available.";
    case 2: return " will always be added to each signed message; if the certificate is not available, the message will fail.";
    default: return " will never be added to signed messages.";
  }
}

// The cast is needed because isdigit is undefined for negative values, which a plain char above
// 0x7F can have.
bool IsDecimal(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

void LogEnvironment(ExitEnvironment environment) {
  switch (environment) {
    case ExitEnvironment::kSending: LogMsg("exit_envir = MSG_SND\n"); break;
    case ExitEnvironment::kReceiving: LogMsg("exit_envir = MSG_RCV\n"); break;
    case ExitEnvironment::kSecurityExchange: LogMsg("exit_envir = SCY_EXCH\n"); break;
    case ExitEnvironment::kNone: break;
  }
}

// What one letter of the exit data sets.
class LetterParser {
 public:
  // Keeps a pointer into the exit data and a reference to the area, so both must outlive the
  // parser. The seen flags span one pass over the field, so each pass needs a new parser.
  LetterParser(MQCXP& cxp, PLRDAT& area, ExitEnvironment environment, size_t length)
      : data_(cxp.ExitData), area_(area), environment_(environment), length_(length) {}

  int Parse(size_t position) {
    const char c = data_[position];
    const bool sending = environment_ == ExitEnvironment::kSending;
    switch (c) {
      case 'A':
      case 'E':
        // These letters set nothing here, because the protection steps read them again later; this
        // case only warns where no message data is handled.
        if (environment_ != ExitEnvironment::kSending && environment_ != ExitEnvironment::kReceiving) NotValidHere(c);
        return kOk;
      case 'C':
        if (!sending) {
          LogMsg("ParseExitData: Warning: embedded certificate options only valid on sender-side ofchannels.\n");
          return kOk;
        }
        // The first certificate option wins: in "C11C23" the second is passed over without even
        // being checked.
        if (certificateSeen_) return kOk;
        certificateSeen_ = true;
        // The length is what remains from this position, so the digits cannot be read past the end
        // of the field.
        return SetEmbedCertOptions(data_ + position, static_cast<long>(length_ - position), &area_.cert_options);
      case 'H':
      case 'I':
        // SetKeyReuse is given the whole field and both letters, so one call is enough whichever
        // comes first. On other ends the letter passes without a warning, since H is also a
        // protection step there.
        if (sending && !hmacSeen_) {
          hmacSeen_ = true;
          SetKeyReuse(data_, MQ_EXIT_DATA_LENGTH, &area_.HMACKeyReuseData, 'H', 'I');
        }
        return kOk;
      case 'K':
      case 'T':
        if (!sending) {
          NotValidHere(c);
        } else if (!messageKeySeen_) {
          messageKeySeen_ = true;
          SetKeyReuse(data_, static_cast<long>(length_), &area_.KeyReuseData, 'K', 'T');
        }
        return kOk;
      case 'V':
        // Set with OR so that the other bits of the flag stay as they were.
        area_.OCSPFlag |= kOcspRequested;
        return kOk;
      case ' ':
      case '\0':  // some agents pad with NULs
      case 'D':
        return kOk;
      default:
        // Digits belong to the letter in front of them and are passed over silently.
        if (!IsDecimal(c)) LogFormat("ParseExitData: '%c' not valid; ignored\n", c);
        return kOk;
    }
  }

 private:
  static void NotValidHere(char c) { LogFormat("ParseExitData: '%c' not valid here; ignored\n", c); }

  char* data_;
  PLRDAT& area_;
  ExitEnvironment environment_;
  size_t length_;
  bool certificateSeen_ = false;
  bool hmacSeen_ = false;
  bool messageKeySeen_ = false;
};

}  // namespace

// Send and receive exits have their direction from the exit id alone. A message exit runs at
// either end, so the channel type decides, and a type on neither side gives kNone.
ExitEnvironment EnvironmentOf(const MQCXP& cxp, const MQCD& cd) {
  switch (cxp.ExitId) {
    case MQXT_CHANNEL_SEND_EXIT: return ExitEnvironment::kSending;
    case MQXT_CHANNEL_RCV_EXIT: return ExitEnvironment::kReceiving;
    case MQXT_CHANNEL_SEC_EXIT: return ExitEnvironment::kSecurityExchange;
    case MQXT_CHANNEL_MSG_EXIT:
      if (IsSendingChannel(cd.ChannelType)) return ExitEnvironment::kSending;
      if (IsReceivingChannel(cd.ChannelType)) return ExitEnvironment::kReceiving;
      return ExitEnvironment::kNone;
    default: return ExitEnvironment::kNone;
  }
}

// Knows upper case only, so the exit data must have been through ParseExitData first.
bool IsStepLetter(char c) { return c == 'A' || c == 'E' || c == 'H'; }

int ParseExitData(MQCXP& cxp, const MQCD& cd, PLRDAT& area) {
  const size_t length = cxp.ExitId == MQXT_CHANNEL_SEC_EXIT ? kSecurityDataLength : size_t{MQ_EXIT_DATA_LENGTH};
  char* data = cxp.ExitData;
  LogFormat("EXITDATA=%.*s\n", static_cast<int>(length), data);
  LogFormat("chl type=%d\n", static_cast<int>(cd.ChannelType));
  bool debug = false;
  // A full pass of its own, so that a D at the end also covers the letters before it: with "C11D"
  // the certificate text is logged although C is parsed first.
  for (size_t i = 0; i < length; ++i) {
    data[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data[i])));
    debug = debug || data[i] == 'D';
  }
  if (debug) {
    area.PLRExitDebug = 1;
    // The key-reuse and certificate records carry debug flags of their own, which must be set
    // before the parser hands those records on.
    area.KeyReuseData.KeyPLRExitDebug = 1;
    area.HMACKeyReuseData.KeyPLRExitDebug = 1;
    area.cert_options.debug = 1;
  }
  const ExitEnvironment environment = EnvironmentOf(cxp, cd);
  if (environment == ExitEnvironment::kNone) LogMsg("ParseExitData: Warning: unknown MQ chl environment\n");
  if (area.PLRExitDebug == 1) LogEnvironment(environment);
  LetterParser parser(cxp, area, environment, length);
  for (size_t i = 0; i < length; ++i) {
    // Settings taken from earlier positions stay in the area when a later one fails.
    if (int rc = parser.Parse(i); rc != kOk) return rc;
  }
  return kOk;
}

int GetBinaryParmFromNumericInput(const char* text, long length, long* value) {
  if (text == nullptr || value == nullptr || length < 1) return kInvalidParameters;
  *value = 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (!std::isalpha(static_cast<unsigned char>(letter))) return kInvalidParameters;
  long digits = 0;
  while (1 + digits < length && IsDecimal(text[1 + digits])) ++digits;
  if (digits == 0) return kInvalidParameters;
  long number = 0;
  for (long i = 1; i <= digits; ++i) {
    // Each decimal digit becomes one hexadecimal digit: "C12" gives 1 * 16 + 2 = 0x12. Leading
    // zeros do no harm, so "C012" gives the same.
    number = number * 16 + (text[i] - '0');
    // Holding the value at the cap keeps a long run of digits from overflowing; once there it can
    // never fall back to a value in the table.
    if (number >= kValueCap) number = kValueCap;
  }
  if (!IsValidSetting(letter, number)) {
    LogFormat("GetBinaryParmFromNumericInput: Setting invalid (%c%lx)\n", letter, number);
    return kInvalidParameters;
  }
  *value = number;
  return kOk;
}

int SetEmbedCertOptions(const char* text, long length, CERT_OPTIONS* options) {
  long value = 0;
  if (int rc = GetBinaryParmFromNumericInput(text, length, &value); rc != kOk) return rc;
  // For "C23" the value 0x23 splits into trustLevel 0x20 and embedFreq 3. On a failure above, the
  // options are left untouched.
  options->trustLevel = static_cast<short>(value & 0xF0);
  options->embedFreq = static_cast<short>(value & 0x0F);
  if (options->debug == 1) LogFormat("%s%s\n", ChainText(options->trustLevel), FrequencyText(options->embedFreq));
  return kOk;
}

}  // namespace guard::exits
