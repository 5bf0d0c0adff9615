// Several processes meeting the same strangers at once: each registers the
// signer its message introduces, and the one that comes second finds the
// other's registration, the same certificate and key, and goes on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"
#include "pki/registration.h"
#include "tests/pki/pki_system.h"

namespace guard {
namespace {

using testing::Authority;
using testing::Der;
using testing::kDay;
using testing::KeyPairFor;
using testing::Now;
using testing::PkiSystem;

constexpr int kProcesses = 8;
constexpr int kStrangers = 16;
constexpr int kMessagesEach = 2;

TEST(ConcurrentRegistration, EightProcessesVerifyingTheSameStrangersMessagesAtOnceAllSucceed) {
  const Authority root = Authority::Root({{{"CN", "Concurrent Root"}}, 1}, 190);
  // The strangers' system: each signs with its certificate in the message.
  PkiSystem sender;
  ASSERT_EQ(sender.Register(root.der(), 1, kIssuerCertificate), kOk);
  std::vector<Der> messages;
  setenv("PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE", "ALWAYS", 1);
  for (int s = 0; s < kStrangers; ++s) {
    const std::string id = "STRANGER" + std::to_string(s);
    sender.AddUser(id, KeyPairFor(1024, 191 + s), kLocalUser);
    const Der cert = root.Issue({{{"O", "Minted"}, {"CN", id}}, 10 + s, Now() - kDay, Now() + 30 * kDay},
                                KeyPairFor(1024, 191 + s).public_key);
    ASSERT_EQ(sender.Register(cert, 0, kUserCertificate, 1), kOk);
    for (int m = 0; m < kMessagesEach; ++m) {
      messages.push_back(testing::SignCarrying(sender, id.c_str(), {cert}, id + " message " + std::to_string(m)));
      ASSERT_FALSE(messages.back().empty());
    }
  }
  unsetenv("PELORINE_EMBED_PUBLIC_KEY_CERTIFICATE");

  PkiSystem receiver;
  ASSERT_EQ(receiver.Register(root.der(), 1, kIssuerCertificate), kOk);
  // The processes meet before each stranger's messages, so that all of them
  // meet each stranger at once.
  void* shared = mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* barrier = static_cast<pthread_barrier_t*>(shared);
  pthread_barrierattr_t attributes;
  pthread_barrierattr_init(&attributes);
  pthread_barrierattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  ASSERT_EQ(pthread_barrier_init(barrier, &attributes, kProcesses), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (size_t i = 0; i < messages.size(); ++i) {
        if (i % kMessagesEach == 0) pthread_barrier_wait(barrier);
        const int rc = testing::Open(receiver, messages[i]);
        if (rc != kOk) fprintf(stderr, "process %d: status %d\n", p, rc);
        failed += rc != kOk;
      }
      _exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "messages that failed in one process";
  }
  pthread_barrier_destroy(barrier);
  munmap(shared, sizeof(pthread_barrier_t));
  for (int s = 0; s < kStrangers; ++s) {
    UREC user{};
    ASSERT_EQ(receiver.User("STRANGER" + std::to_string(s), user), kOk);
    EXPECT_EQ(Der(user.publ_key, user.publ_key + user.publ_klen), KeyPairFor(1024, 191 + s).public_key);
  }
}

}  // namespace
}  // namespace guard
