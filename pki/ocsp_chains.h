// The validated chains of users, with the OCSP identifier of each of their
// certificates, kept beside the OCSP answer cache and for as long as its
// answers, so that a check the cache answers reads neither the databases
// nor the key server, nor parses a certificate. A chain is kept under its
// user's id and the user's public key: a new key (a renewed or revoked user)
// finds none and has its chain built again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace guard {

class ValidatedChains {
 public:
  // A certificate's DER and its OCSP identifier.
  struct Link {
    std::vector<uint8_t> cert, id;
  };
  using Chain = std::vector<Link>;  // the user's own certificate first
  // Seconds since 1970-01-01 UTC.
  using Clock = std::function<long long()>;
  // Far more users than a process deals with at once.
  static constexpr size_t kMaxChains = 1024;

  explicit ValidatedChains(Clock clock) : clock_(std::move(clock)) {}

  // The chain kept for the user and key, while it has not expired.
  bool Find(const std::string& user, Bytes key, Chain& chain);
  // Keeps a chain for `retention` seconds; the oldest goes when full.
  void Keep(const std::string& user, Bytes key, Chain chain, long retention);
  // Forgets every chain, as a new process starts; for the tests.
  void Clear();

 private:
  struct Entry {
    std::string user;
    std::vector<uint8_t> key;
    Chain chain;
    long long expires = 0;
  };

  Clock clock_;
  std::mutex lock_;
  std::vector<Entry> entries_;  // oldest first
};

// The chains of this process, on the system clock.
ValidatedChains& ProcessChains();

}  // namespace guard
