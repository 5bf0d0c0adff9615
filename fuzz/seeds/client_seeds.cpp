// Seeds of the client protocol reader: each call's request and reply as the
// client library and the server-connection channel write them.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/seeds/seed_files.h"
#include "platform/mq/channel_greeting.h"
#include "platform/mq/client_protocol.h"

namespace guard::seeds {

namespace mq = guard::mq;

void WriteClientCallSeeds() {
  const std::string t = "mq_client_calls";
  MQMD md = {MQMD_DEFAULT};
  std::memcpy(md.Format, MQFMT_STRING, 8);
  MQOD od = {MQOD_DEFAULT};
  std::memcpy(od.ObjectName, "APP.Q", 5);
  Save(t, "outcome", Tagged(0, mq::Encode(mq::Outcome{MQCC_FAILED, MQRC_UNKNOWN_OBJECT_NAME})));
  Save(t, "connect_reply", Tagged(1, mq::Encode(mq::ConnectReply{{}, "QM1"})));
  Save(t, "open", Tagged(2, mq::Encode(mq::OpenRequest{od, MQOO_OUTPUT, true})));
  Save(t, "get", Tagged(5, mq::Encode(mq::GetRequest{1, md, MQGMO{MQGMO_DEFAULT}, 4096, true, 0})));
  mq::GetReply got;
  got.md = md;
  got.gmo = {MQGMO_DEFAULT};
  got.data_length = 5;
  got.held = true;
  got.data = {'h', 'e', 'l', 'l', 'o'};
  Save(t, "get_reply", Tagged(6, mq::Encode(got)));
  Save(t, "put1", Tagged(7, mq::Encode(mq::PutRequest{0, od, md, MQPMO{MQPMO_DEFAULT}, 3, Seed{'a', 'b', 'c'}})));
  Save(t, "inquire", Tagged(9, mq::Encode(mq::InquireRequest{1, 1, std::vector<MQLONG>{MQIA_CODED_CHAR_SET_ID}, 1,
                                                              std::vector<MQLONG>{0}, 0, std::nullopt})));
  Save(t, "hello", Tagged(11, mq::WriteHello(mq::Hello{"APP.SVRCONN", MQCHT_CLNTCONN, "", "QM1", 32768, 300})));
  Save(t, "hello_reply",
       Tagged(12, mq::WriteHelloReply(mq::HelloReply{MQRC_NONE, "QM1", 32768, 4194304, 300, std::nullopt})));
}

}  // namespace guard::seeds
