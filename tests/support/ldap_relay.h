// A relay between the system and a directory server on loopback: what an
// attacker on the network path, or a lying server, can do to the answers.
// It reads the plain LDAP messages that pass and answers searches itself,
// as its mode says; once a client asks for TLS (an extended request) it
// passes everything on unread, since it cannot read the TLS stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace guard::testing {

class LdapRelay {
 public:
  enum class Mode {
    kForgeMissing,  // every search: "no such object", the matched name `container`
    kReferral,      // every search: a referral elsewhere
    kHugeValue,     // every search: an entry with one value of kHugeValueBytes
    kManyCopies,    // the server's entry of every search, kCopies times over
  };
  static constexpr size_t kHugeValueBytes = size_t{200} << 20;
  static constexpr int kCopies = 100000;

  LdapRelay(int serverPort, Mode mode, std::string container = {});
  // Ends every connection and the relay's threads.
  ~LdapRelay();
  LdapRelay(const LdapRelay&) = delete;
  LdapRelay& operator=(const LdapRelay&) = delete;

  // The port the system is pointed at, or 0 when none could be bound.
  int port() const { return port_; }
  // How many searches the relay answered itself, or whose answer it grew.
  int tampered() const { return tampered_; }

 private:
  void Accept();
  void Relay(int client);
  // Answers the search of message `id` (its encoded INTEGER) itself, as the
  // mode says; false when the client went.
  bool AnswerSearch(int client, const std::string& id);

  int listener_ = -1;
  int port_ = 0;
  int serverPort_;
  Mode mode_;
  std::string container_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tampered_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace guard::testing
