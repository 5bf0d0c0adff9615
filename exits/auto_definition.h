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

// Whether the protection that the definition's letters ask for has the exits
// to give it: step letters in the message exit's data need a message exit,
// an envelope needs the security exit that proves its recipient, and step
// letters in the security exit's data need a security exit. A definition
// whose names the partner's greeting lost (as anyone on the way can make
// it) would otherwise be stored with less protection than its letters name.
// Says in the channel log what is missing.
bool LettersHaveTheirExits(const MQCD& cd);

}  // namespace guard::exits
