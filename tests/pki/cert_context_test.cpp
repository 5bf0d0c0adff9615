/*
 * Checks that a thread gets one certificate context, created on the first request and handed out
 * again on the next, and that the context hangs on a data area. The fixture tests run on new
 * threads, so no area left by an earlier test is in the way, and they end by releasing the area.
 * The other tests build contexts directly with C_InitializeCertC and cover handles that are
 * cleared, a null context and a provider that fails.
 */
#include "pki/cert_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>

#include "area/data_area.h"
#include "core/status.h"
#include "platform/certs/cert_object.h"
#include "tests/core/exit_records.h"
#include "tests/support/temp_dir.h"

namespace {

// Every new context is prepared with the certificate databases of the data
// directory: each test gets its own.
class DefaultContext : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PLRSDIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("PLRSDIR"); }
  guard::testing::TempDir dir_;
};

// Joins before returning, so the body may use the caller's locals by reference. An ASSERT in the
// body leaves only the body: the test goes on after this call.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

TEST_F(DefaultContext, OneContextPerThreadCreatedOnce) {
  OnFreshThread([] {
    CERTC_CTX first = nullptr;
    CERTC_CTX second = nullptr;
    ASSERT_EQ(SetDefaultContext(&first), 0);
    ASSERT_EQ(SetDefaultContext(&second), 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    PPLRDAT area = nullptr;
    ASSERT_EQ(SetStaticArea(&area, 1), 0);
    EXPECT_EQ(area->ctx, first);
    SERVICE provider = nullptr;
    EXPECT_EQ(C_BindService(first, SPT_CRYPTO, "BSAFE Crypto-C", &provider), 0);
    EXPECT_NE(provider, nullptr);
    C_UnbindService(&provider);
    EXPECT_EQ(provider, nullptr);
    EXPECT_EQ(C_BindService(first, SPT_CRYPTO, "another provider", &provider), guard::kInvalidParameters);
    // The area owns the context: deleting the area frees it.
    EXPECT_EQ(DeleteThreadStorage(), 0);
  });
}

TEST_F(DefaultContext, TwoThreadsTwoContexts) {
  CERTC_CTX contexts[2] = {nullptr, nullptr};
  std::latch made(2);
  // The checks before the latch are EXPECTs because an early return here would leave the other
  // thread waiting forever.
  auto work = [&](int i) {
    EXPECT_EQ(SetDefaultContext(&contexts[i]), 0);
    made.arrive_and_wait();  // both alive while they are compared
    EXPECT_EQ(DeleteThreadStorage(), 0);
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  EXPECT_NE(contexts[0], nullptr);
  EXPECT_NE(contexts[1], nullptr);
  EXPECT_NE(contexts[0], contexts[1]);
}

TEST_F(DefaultContext, ChannelAreaCarriesTheChannelsContext) {
  OnFreshThread([] {
    MQCD definition = guard::testing::ChannelDefinition("CH1", "");
    MQCXP parms = guard::testing::ExitParms(MQXT_CHANNEL_SEC_EXIT, MQXR_INIT);
    PPLRDAT thread = nullptr;
    ASSERT_EQ(SetStaticArea(&thread, 0), 0);
    // The channel fields are set before the context is requested: with them in place the context
    // lands in the channel's area and the thread's own ctx stays null.
    thread->pChannelDefinition = &definition;
    thread->pChannelExitParms = &parms;
    CERTC_CTX ctx = nullptr;
    ASSERT_EQ(SetDefaultContext(&ctx), 0);
    PPLRDAT channel = nullptr;
    ASSERT_EQ(SetStaticArea(&channel, 1), 0);
    EXPECT_NE(channel, thread);
    EXPECT_EQ(channel->ctx, ctx);
    EXPECT_EQ(thread->ctx, nullptr);
    parms.ExitReason = MQXR_TERM;
    FreePLRDataStg(&thread->pChannelDefinition, &parms);
  });
}

TEST(CertObjects, BelongToAContext) {
  CERTC_CTX ctx = nullptr;
  const SERVICE_HANDLER none[1] = {};
  ASSERT_EQ(C_InitializeCertC(none, nullptr, 0, &ctx), 0);
  CERT_OBJ cert = nullptr;
  ASSERT_EQ(CreateCertObject(&cert, ctx), 0);
  EXPECT_NE(cert, nullptr);
  DestroyCertObject(&cert);
  EXPECT_EQ(cert, nullptr);
  DestroyCertObject(&cert);  // a cleared handle is ignored

  CERT_OBJ untouched = nullptr;
  EXPECT_EQ(CreateCertObject(&untouched, nullptr), guard::kInvalidParameters);
  EXPECT_EQ(untouched, nullptr);
  Free_CertC_Context(&ctx);
  EXPECT_EQ(ctx, nullptr);
  Free_CertC_Context(&ctx);
}

int Refuse(CERTC_CTX, void* param, SERVICE_STATE*) { return *static_cast<int*>(param); }

TEST(CertContext, FailingProviderLeavesNoContext) {
  int status = 1799;
  // Parallel to handlers: entry 1 hands &status to Refuse, which returns the 1799 it points to.
  // Getting exactly that status back shows that the provider's own error reaches the caller.
  void* params[] = {nullptr, &status};
  const SERVICE_HANDLER handlers[] = {{SPT_CRYPTO, "first", nullptr}, {SPT_CRYPTO, "refuses", Refuse}};
  CERTC_CTX ctx = nullptr;
  EXPECT_EQ(C_InitializeCertC(handlers, params, 2, &ctx), 1799);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
