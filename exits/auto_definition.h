// The queue manager's channel auto-definition exit: a cluster-sender channel
// defined from a partner's cluster-receiver definition gets this system's
// own exit names. Only names it recognises become local ones, without the
// partner's path, which means nothing here and must not choose what this
// agent loads; any other name is blanked.
#pragma once

#include "platform/mq/mqi.h"

namespace guard::exits {

// When `keyword` occurs in the 128-character exit name `field`, the field
// becomes `newName` padded with blanks and 0 is returned; else -1.
int ConvertExitName(char* field, const char* keyword, const char* newName);

// The work of an AUTO_CLUSSDR call on a cluster-sender definition.
void RewriteExitNames(MQCD& cd);

}  // namespace guard::exits
