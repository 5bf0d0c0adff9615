// The letters of an exit's data (the 32-character ExitData that MQ fills
// from SCYDATA, MSGDATA, SENDDATA or RCVDATA): parsed once at channel start
// into the channel's settings; the protection letters are read again by
// each protection step.
#pragma once

#include <cstddef>

#include "area/data_area.h"
#include "platform/mq/mqi.h"
#include "protect/cert_options.h"

namespace guard::exits {

// Protection steps are read from these first positions only, for every exit.
inline constexpr size_t kStepPositions = 20;

enum class ExitEnvironment { kNone = 0, kSending = 1, kReceiving = 2, kSecurityExchange = 3 };

ExitEnvironment EnvironmentOf(const MQCXP& cxp, const MQCD& cd);

bool IsStepLetter(char c);

// Upper-cases the exit data in place and takes the debug, certificate,
// key-reuse and OCSP settings from it; 0 or the certificate option's status.
int ParseExitData(MQCXP& cxp, const MQCD& cd, PLRDAT& area);

// The option at `text` (a letter and decimal digits, read as a hexadecimal
// number, within `length` characters) when the table of valid settings holds
// it; 0, or 1082 with `value` 0.
int GetBinaryParmFromNumericInput(const char* text, long length, long* value);

// The certificate-embedding option at `text` ("C" and digits) into `options`.
int SetEmbedCertOptions(const char* text, long length, CERT_OPTIONS* options);

}  // namespace guard::exits
