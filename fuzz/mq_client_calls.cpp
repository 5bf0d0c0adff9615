// A server-connection end reads these from its client, and the client reads
// the replies: one record per MQI call, and the greeting that starts every
// channel. The first input byte picks the reader, the rest is its input.
// Whatever a reader accepts must write back to bytes it accepts again, and
// writing that record again must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/mq/channel_greeting.h"
#include "platform/mq/client_protocol.h"

namespace {

using guard::Bytes;
namespace mq = guard::mq;

template <typename Record, typename Read, typename Write>
void RoundTrip(Bytes input, Read read, Write write) {
  Record first;
  if (!read(input, first)) return;
  const std::vector<uint8_t> written = write(first);
  Record again;
  if (!read(written, again) || write(again) != written) std::abort();
}

template <typename Record>
void Call(Bytes input) {
  RoundTrip<Record>(
      input, [](Bytes in, Record& r) { return mq::Decode(in, r); }, [](const Record& r) { return mq::Encode(r); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes input(data + 1, size - 1);
  switch (data[0] % 13) {
    case 0:
      Call<mq::Outcome>(input);
      break;
    case 1:
      Call<mq::ConnectReply>(input);
      break;
    case 2:
      Call<mq::OpenRequest>(input);
      break;
    case 3:
      Call<mq::HandleReply>(input);
      break;
    case 4:
      Call<mq::CloseRequest>(input);
      break;
    case 5:
      Call<mq::GetRequest>(input);
      break;
    case 6:
      Call<mq::GetReply>(input);
      break;
    case 7:
      Call<mq::PutRequest>(input);
      break;
    case 8:
      Call<mq::PutReply>(input);
      break;
    case 9:
      Call<mq::InquireRequest>(input);
      break;
    case 10:
      Call<mq::InquireReply>(input);
      break;
    case 11:
      RoundTrip<mq::Hello>(input, mq::ReadHello, mq::WriteHello);
      break;
    default:
      RoundTrip<mq::HelloReply>(input, mq::ReadHelloReply, mq::WriteHelloReply);
      break;
  }
  return 0;
}
