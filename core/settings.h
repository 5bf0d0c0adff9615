// Settings: environment variables of the process, and the configuration file
// that the channel exits load into the environment.
#pragma once

extern "C" {

// The environment value of `name`, or NULL when it is not set. `pEnvTable` is
// not used; 0 is stored through each of the last three pointers given.
char* TvdGetEnv(const char* name, void* pEnvTable, long* pEnvTblIndex, int* pReturnCode, long* pReasonCode);
// Loads the configuration file "/var/pelorine/pelorine.conf" into the
// environment; `pEnvTable` is not used. Int status.
int SetEnvir(int Debug, void* pEnvTable);

}  // extern "C"

namespace guard {

inline constexpr const char* kConfigurationFile = "/var/pelorine/pelorine.conf";
inline constexpr const char* kDefaultDataDirectory = "/var/pelorine";

// A setting's value, or NULL when unset; read under the environment's lock.
const char* Setting(const char* name);
// The data directory: PLRSDIR when set and not empty, else "/var/pelorine".
const char* DataDirectory();
// Loads one configuration file of NAME=value lines into the environment.
int LoadConfiguration(const char* path, bool debug);

}  // namespace guard
