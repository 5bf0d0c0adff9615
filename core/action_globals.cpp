#include "core/action_globals.h"

int globalAction = 0;
uint8_t cmdFlagGlobal = 0;
int16_t firstArgGlobal = 0;
