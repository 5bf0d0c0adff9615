// The exits called in this process, as a channel agent calls them, on a
// system of their own: its database and server, and its configuration file
// at the fixed path of a /var private to this test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/exits/channel_end.h"
#include "tests/exits/exit_node.h"

extern "C" {
MQ_CHANNEL_EXIT Sec_Exit;
MQ_CHANNEL_EXIT Chl_Exit;
MQ_CHANNEL_EXIT Clu_Exit;
MQ_CHANNEL_EXIT PLR_Exit;
MQ_CHANNEL_EXIT Send_Exit;
MQ_CHANNEL_EXIT Rec_Exit;
MQ_CHANNEL_AUTO_DEF_EXIT ChadExit;
}

namespace guard::testing {

class InProcessExits : public ::testing::Test {
 protected:
  void SetUp() override;
  // The lines the configuration file holds beside PLRSDIR and PATH.
  virtual std::vector<std::string> Configuration() const { return {}; }

  const ExitNode& node() const { return *node_; }
  // The channel's log in the node's data directory.
  std::string Log(const std::string& channel) const { return node_->ChannelLog(channel); }

 private:
  std::unique_ptr<ExitNode> node_;
};

// The exits under the channel-security setting: the partner becomes the
// user of what a receiving or server-connection channel delivers.
class ChannelSecurityExits : public InProcessExits {
 protected:
  std::vector<std::string> Configuration() const override {
    return {"PELORINE_CHANNEL_SECURITY=PELORINE_SENDER"};
  }
};

}  // namespace guard::testing
