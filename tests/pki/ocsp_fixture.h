// The fixture of the OCSP checking tests: a system whose databases hold the
// minted PKI (the root trusted, the rest untrusted, the four users with
// their keys and certificates), the settings of a check applied to a fresh
// data area, and a user or a carried chain checked on it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "area/data_area.h"
#include "core/status.h"
#include "pki/cert_table.h"
#include "pki/ocsp_cache.h"
#include "pki/ocsp_chains.h"
#include "pki/ocsp_request.h"
#include "pki/ocsp_settings.h"
#include "protect/revocation.h"
#include "tests/pki/ocsp_pki.h"
#include "tests/pki/ocsp_responder.h"
#include "tests/pki/pki_system.h"

namespace guard::testing::ocsp {

// Each test starts as a new process would, knowing no answer, revocation or
// chain: the tests before it in the program asked about the same
// certificates.
class Ocsp : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessAnswerCache().Clear();
    ProcessChains().Clear();
    ASSERT_EQ(Register(system_), kOk);
  }
  void TearDown() override { Apply({}); }

  // Applies the settings to a fresh data area of this thread and reads
  // them: the status of OCSPSrvInit, its options in `opts`.
  int Init(const Settings& settings, POCSP_OPTS& opts) {
    Apply(settings);
    system_.Use();
    opts = nullptr;
    return OCSPSrvInit(nullptr, system_.ctx(), &opts, 0);
  }

  // Checks a user on this thread's current data area.
  int CheckUser(const char* user) {
    PPLRDAT area = nullptr;
    EXPECT_EQ(SetStaticArea(&area, 1), kOk);
    return Revocation().CheckUser(user);
  }

  // Checks the certificates a message carries, the signer's first, with the
  // exported check.
  int CheckCarried(const std::vector<Der>& carried, POCSP_OPTS opts) {
    Der block, table(carried.size() * kCertTableEntrySize);
    for (size_t i = 0; i < carried.size(); ++i) {
      PutTableEntry(table.data() + i * kCertTableEntrySize,
                    {static_cast<int32_t>(block.size()), static_cast<int32_t>(carried[i].size()), 0, 0});
      block.insert(block.end(), carried[i].begin(), carried[i].end());
    }
    OCSP_PLIST plist{};
    plist.cert_flag1 = OCSP_VALIDATE_TABLE;
    plist.Validate = table.data();
    plist.cert_count = static_cast<long>(carried.size());
    plist.certChain = block.data();
    plist.certChainLen = static_cast<long>(block.size());
    OCSP_RESULT result{};
    CERT_REVOCATION revocation{};
    return OCSPSrvRequest(nullptr, system_.ctx(), &plist, opts, &result, &revocation);
  }

  bool Serve(OcspResponderProcess& responder, int requests, const Der& signer = Minted().responder,
             Seed signerKey = kResponderKey) {
    return responder.Start(ResponderSpec(requests, signer, signerKey));
  }

  PkiSystem system_;
};

}  // namespace guard::testing::ocsp
