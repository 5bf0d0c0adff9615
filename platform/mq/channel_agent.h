// The channel agent: runs a channel between two queue managers, either end
// in this process. Sender, cluster-sender and client-connection ends start
// a channel and connect to their partner; receiver, cluster-receiver and
// server-connection ends answer. Each end drives its exits through
// initialisation, the security exchange, every message (message channels)
// or transmission segment (client channels), and termination.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/mq/link.h"
#include "platform/mq/mqi.h"
#include "platform/mq/visibility.h"

namespace guard::mq {

struct ChannelResult {
  bool ok = false;       // the channel ended normally
  std::string detail;    // how it ended
  size_t messages = 0;   // messages this end moved
};

// Runs the starting end of `channel` as defined on `qmgr` until the channel
// ends: a sender drains its transmission queue (waiting DiscInterval seconds
// for more), a client connection its transmission queue and its get queue.
// A connection name that is a queue manager under the same root runs the
// partner end on a second thread of this process.
PLR_MQ_API ChannelResult StartChannel(const std::string& qmgr, const std::string& channel,
                                      const std::atomic<bool>& stop);

// Runs the answering end of whatever channel arrives on `link`; `secured` is
// called once its security exchange is done.
PLR_MQ_API ChannelResult ServeChannel(const std::string& qmgr, Link link, const std::atomic<bool>& stop,
                                      const std::function<void()>& secured = {});

// Serves every channel that connects, each on its own thread, until `stop`;
// with `once`, only the first, whose result is `first`. Connections that
// have not completed their security exchange are bounded in number.
PLR_MQ_API MQLONG ListenForChannels(const std::string& qmgr, Listener& listener, bool once,
                                    const std::atomic<bool>& stop, ChannelResult& first);

}  // namespace guard::mq
