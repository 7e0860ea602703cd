// The remote seam: a local cursor has no client; a remote directory's
// attach-only cursor has none until a server cursor is made for it, keeps
// no bitmaps, and carries the handle it is given; the check holds for both.

#include "cursor/core/cursor_remote_seam.h"

#include <gtest/gtest.h>

#include "cursor/core/tests/cursor_test_support.h"

namespace korvel {
namespace {

class CursorRemoteSeamTest : public ::testing::Test, protected testing::CursorFixture {};

TEST_F(CursorRemoteSeamTest, LocalAndAttachOnlyCursorsHaveNoClient) {
  CreateTable("Claim");
  auto local = NewCursor("Claim");
  local->OpenCursor();
  EXPECT_FALSE(local->IsRemote());
  EXPECT_EQ(local->RemoteClient(), nullptr);
  EXPECT_FALSE(local->RemoteOpen());
  EXPECT_TRUE(local->HasBitmaps());
  local->CheckInvariants();

  TDataSession remote(engine_);
  remote.SetSessionType(kSessionRemote);
  remote.SetRemoteHost("db.example");
  TDataDirectory& directory = remote.OpenDirectory("db", "", false, true, 0);
  {
    TDataCursor attached(directory, true);
    EXPECT_TRUE(attached.IsRemote());
    EXPECT_EQ(attached.RemoteClient(), nullptr);
    EXPECT_FALSE(attached.RemoteOpen());
    EXPECT_FALSE(attached.HasBitmaps());
    for (const std::int32_t handle : {17, 0, -3}) {
      attached.SetRemoteHandle(handle);
      EXPECT_EQ(attached.RemoteHandle(), handle);
    }
    attached.CheckInvariants();
    // A cursor with no client raises the remote seam's error for any
    // request (here the open) and stays closed.
    attached.SetTableName("Claim");
    EXPECT_EQ(testing::CodeOf([&] { attached.OpenCursor(); }), KORVEL_REMOTECONNECT);
    EXPECT_FALSE(attached.IsOpen());
    attached.CheckInvariants();
  }
  remote.CloseDirectory(&directory, false);
}

TEST(CursorRemoteSeamRulesTest, NoClientHoldsOnEitherKindOfDirectory) {
  const TCursorRemoteSeam seam;
  EXPECT_NO_THROW(seam.CheckInvariants(false));
  EXPECT_NO_THROW(seam.CheckInvariants(true));
  EXPECT_FALSE(seam.RemoteOpen());
}

}  // namespace
}  // namespace korvel
