/*
 * Defines the storage of both process-wide values.
 */
#include "admin/action_globals.h"

uint8_t cmdFlagGlobal = 0;
// Until set, 0 counts as interactive: IsCommandLineMode needs above 2.
int16_t firstArgGlobal = 0;
