#include "tests/support/ldap_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/loopback.h"

namespace guard::testing {
namespace {

constexpr uint8_t kSearchRequest = 0x63;
constexpr uint8_t kSearchEntry = 0x64;
constexpr uint8_t kSearchDone = 0x65;
constexpr uint8_t kExtendedRequest = 0x77;
constexpr int kNoSuchObject = 32;
constexpr int kReferral = 10;
constexpr size_t kChunk = 1 << 20;

// A BER length: short form below 128, else four bytes.
std::string Length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string out(1, static_cast<char>(0x84));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out;
}

std::string Tlv(uint8_t tag, const std::string& value) {
  return std::string(1, static_cast<char>(tag)) + Length(value.size()) + value;
}

// The length of the whole message at the start of `data`; 0 while it has
// not all arrived.
size_t MessageLength(const std::string& data, size_t& header) {
  if (data.size() < 2) return 0;
  header = 2;
  size_t length = static_cast<uint8_t>(data[1]);
  if ((length & 0x80) != 0) {
    const size_t digits = length & 0x7f;
    if (data.size() < 2 + digits) return 0;
    length = 0;
    for (size_t i = 0; i < digits; ++i) length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
    header += digits;
  }
  return data.size() >= header + length ? header + length : 0;
}

// A message's id (its INTEGER, encoded) and the tag of its operation.
struct Parsed {
  std::string id;
  uint8_t op = 0;
};
Parsed Parse(const std::string& message, size_t header) {
  Parsed parsed;
  parsed.id = message.substr(header, 2 + static_cast<uint8_t>(message[header + 1]));
  parsed.op = static_cast<uint8_t>(message[header + parsed.id.size()]);
  return parsed;
}

std::string SearchDone(const std::string& id, int code, const std::string& matched, const std::string& referral) {
  std::string result = Tlv(0x0a, std::string(1, static_cast<char>(code))) + Tlv(0x04, matched) + Tlv(0x04, "");
  if (!referral.empty()) result += Tlv(0xa3, Tlv(0x04, referral));
  return Tlv(0x30, id + Tlv(kSearchDone, result));
}

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}
bool SendAll(int fd, const std::string& data) { return SendAll(fd, data.data(), data.size()); }

// An entry whose one value is `size` bytes long, sent as it is made.
bool SendHugeEntry(int fd, const std::string& id, size_t size) {
  const std::string type = Tlv(0x04, "pelorinePublicKey");
  const std::string valueHead = "\x04" + Length(size);
  const size_t value = valueHead.size() + size;
  const std::string setHead = "\x31" + Length(value);
  const size_t attribute = type.size() + setHead.size() + value;
  const std::string attributeHead = "\x30" + Length(attribute);
  const std::string attributesHead = "\x30" + Length(attributeHead.size() + attribute);
  const std::string dn = Tlv(0x04, "cn=huge");
  const size_t entry = dn.size() + attributesHead.size() + attributeHead.size() + attribute;
  const std::string entryHead = std::string(1, static_cast<char>(kSearchEntry)) + Length(entry);
  const std::string head = "\x30" + Length(id.size() + entryHead.size() + entry) + id + entryHead + dn +
                           attributesHead + attributeHead + type + setHead + valueHead;
  if (!SendAll(fd, head)) return false;
  const std::string chunk(kChunk, 'a');
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    if (!SendAll(fd, chunk.data(), n)) return false;
    left -= n;
  }
  return SendAll(fd, SearchDone(id, 0, "", ""));
}

}  // namespace

LdapRelay::LdapRelay(int serverPort, Mode mode, std::string container)
    : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      serverPort_(serverPort),
      mode_(mode),
      container_(std::move(container)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener_, 16) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread(&LdapRelay::Accept, this);
  }
}

LdapRelay::~LdapRelay() {
  stopping_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  for (int fd : sockets_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void LdapRelay::Accept() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(client);
    if (stopping_) break;
    threads_.emplace_back(&LdapRelay::Relay, this, client);
  }
}

bool LdapRelay::AnswerSearch(int client, const std::string& id) {
  ++tampered_;
  switch (mode_) {
    case Mode::kForgeMissing: return SendAll(client, SearchDone(id, kNoSuchObject, container_, ""));
    case Mode::kReferral: return SendAll(client, SearchDone(id, kReferral, "", "ldap://elsewhere.invalid/"));
    default: return SendHugeEntry(client, id, kHugeValueBytes);
  }
}

void LdapRelay::Relay(int client) {
  const int server = ConnectToLoopback(serverPort_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= 0) sockets_.push_back(server);
  }
  if (server < 0) return;
  bool opaque = false;  // after a request for TLS, nothing can be read
  std::string fromClient, fromServer;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || stopping_) return;
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      const ssize_t n = recv(fds[side].fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        shutdown(client, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
        return;
      }
      std::string& buffer = side == 0 ? fromClient : fromServer;
      const int to = side == 0 ? server : client;
      buffer.append(chunk.data(), static_cast<size_t>(n));
      size_t header = 0;
      for (size_t length; !opaque && (length = MessageLength(buffer, header)) > 0;) {
        const std::string message = buffer.substr(0, length);
        buffer.erase(0, length);
        const Parsed parsed = Parse(message, header);
        bool sent = true;
        if (side == 0 && parsed.op == kSearchRequest && mode_ != Mode::kManyCopies) {
          sent = AnswerSearch(client, parsed.id);
        } else if (side == 1 && parsed.op == kSearchEntry && mode_ == Mode::kManyCopies) {
          ++tampered_;
          for (int i = 0; sent && i < kCopies; ++i) sent = SendAll(to, message);
        } else {
          opaque = side == 0 && parsed.op == kExtendedRequest;
          sent = SendAll(to, message);
        }
        if (!sent) return;
      }
      if (opaque && !buffer.empty()) {
        if (!SendAll(to, buffer)) return;
        buffer.clear();
      }
    }
  }
}

}  // namespace guard::testing
