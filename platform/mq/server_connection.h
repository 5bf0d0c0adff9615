// The server-connection end of a client channel: it performs each MQI call
// a client sends on a connection of its own to the queue manager, under the
// channel's MCA user, and answers with the call's results. Handles belong to
// that connection, so a client reaches only the objects it opened. A get
// holds the message it takes until the client confirms that the reply
// arrived; a client that goes away first leaves the message on its queue.
#pragma once

#include <atomic>
#include <string>

#include "platform/mq/channel_session.h"

namespace guard::mq {

// Serves calls until the client disconnects, the channel breaks or `stop`
// is set; true when the channel ended normally. `messages` counts the
// messages put and got.
bool ServeClient(ChannelSession& session, const std::string& qmgr, const std::atomic<bool>& stop, size_t& messages);

}  // namespace guard::mq
