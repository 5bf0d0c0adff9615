// The database this process serves itself (a set-up's new file, the
// converter's) answers what the key server answers: here, whether a new id
// looks like one it holds, which the database walks on the caller's behalf.
#include "admin/own_database.h"

#include <gtest/gtest.h>

#include <string>

#include "admin/database_file.h"
#include "core/status.h"
#include "keystore/db_client.h"
#include "keystore/engine.h"
#include "keystore/transport.h"
#include "keystore/user_id.h"
#include "tests/keystore/keyhost_process.h"
#include "tests/support/temp_dir.h"

namespace guard {
namespace {

TEST(OwnDatabase, ANewIdThatLooksLikeAHeldOneIsRefused) {
  testing::TempDir dir;
  StorageEngine& own = dbHnd();
  ASSERT_EQ(admin::CreateFreshDatabaseFile(own, dir.File("PLRS.NEW")), kOk);
  SetKeyHostRequestHandler(&admin::OwnDatabaseRequest);
  CLN_HND handle = 0;
  ASSERT_EQ(OpenPLRSDB(handle), kOk);
  for (const char* held : {"Ann Lee", "bob"}) {
    ASSERT_EQ(InsertRec(testing::RecordOf(held), testing::KeyOf(held), handle), kOk) << held;
  }

  struct Case {
    const char* id;
    int status;
  } cases[] = {
      {"ann  lee", kInvalidRequest}, {" ANN LEE", kInvalidRequest}, {"BOB", kInvalidRequest},
      {"Ann Lee", kOk},  // held itself: not a new id, which its caller tells
      {"Ann Lea", kOk},  {"bobby", kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckNewUserId(c.id, handle), c.status) << c.id;

  EXPECT_EQ(ClosePLRSDB(handle), kOk);
  SetKeyHostRequestHandler(nullptr);
  own.CloseDBFile();
}

}  // namespace
}  // namespace guard
