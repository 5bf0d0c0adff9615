// Requests reach the database server from any local client: serve a stream of
// request frames, each as long as its code says (the last one as long as what
// is left), against a database in a private data directory, and check that
// every reply is a well-formed reply to the request.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/status.h"
#include "fuzz/private_directory.h"
#include "keyhost/dispatcher.h"
#include "keystore/engine.h"
#include "keystore/protocol.h"

namespace {

// Records kept before the database is emptied again, so that it stays small.
constexpr int32_t kMaxRecords = 16;

void OpenPrivateDatabase() {
  guard::fuzz::UsePrivateDataDirectory();
  std::string path;
  if (guard::DefaultDatabasePath(path) != guard::kOk || guard::StorageEngine::CreateDBFile(path) != guard::kOk ||
      guard::dbHnd().OpenDBFile(path) != guard::kOk) {
    std::abort();
  }
}

// The client: this process, looked up once as the server looks up the peer
// of a connection once.
const guard::keyhost::HandleOwner& Caller() {
  static const guard::keyhost::HandleOwner caller = guard::keyhost::OwnerOf(getpid());
  return caller;
}

void CheckReply(guard::Bytes request, guard::Bytes reply, std::vector<guard::CLN_HND>& opened) {
  guard::OPEN_RPLY head{};
  if (reply.size() < guard::kOpenRplySize || reply.size() > guard::kMaxReplySize ||
      !guard::ReadOpenReply(reply, head) || head.rply_id != guard::RequestCodeOf(request)) {
    std::abort();
  }
  if (head.rply_id == guard::REQID_OPEN && head.rcode == guard::kOk) opened.push_back(head.cHnd);
}

// Handles are never issued twice, so a request names the handles of its own
// input by number: 0 is the first handle this input opened, and so on.
void UseOpenedHandle(std::vector<uint8_t>& request, const std::vector<guard::CLN_HND>& opened) {
  constexpr size_t kHandleOffset = 4;
  if (request.size() < kHandleOffset + 4) return;
  const uint32_t index = guard::LoadBe32(request.data() + kHandleOffset);
  if (index < opened.size()) guard::StoreBe32(request.data() + kHandleOffset, static_cast<uint32_t>(opened[index]));
}

// Handles opened by one input are closed again, through the dispatcher that
// keeps their owners, so the next input finds the server as this one did.
void CloseHandles(const std::vector<guard::CLN_HND>& opened, guard::MutableBytes reply) {
  std::array<uint8_t, guard::kDbReqSize> request{};
  for (guard::CLN_HND handle : opened) {
    guard::DB_REQ close{};
    close.req_id = guard::REQID_CLOSE;
    close.cHnd = handle;
    guard::keyhost::Dispatch(guard::Bytes(request).first(guard::WriteRequest(request, close)), reply,
                             Caller());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (OpenPrivateDatabase(), true);
  (void)ready;
  guard::fuzz::EmptyLog();
  guard::StorageEngine& engine = guard::dbHnd();
  if (engine.header().nRecs > kMaxRecords && engine.DBResetFile() != guard::kOk) std::abort();
  std::vector<uint8_t> reply(guard::kMaxReplySize);
  std::vector<guard::CLN_HND> opened;
  guard::Bytes rest(data, size);
  do {
    size_t length = std::min(rest.size(), guard::RequestSizeFor(guard::RequestCodeOf(rest)));
    std::vector<uint8_t> request(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(length));
    UseOpenedHandle(request, opened);
    size_t written = guard::keyhost::Dispatch(request, reply, Caller());
    CheckReply(request, guard::Bytes(reply).first(std::min(written, reply.size())), opened);
    rest = rest.subspan(length);
  } while (!rest.empty());
  CloseHandles(opened, reply);
  return 0;
}
