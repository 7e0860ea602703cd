/*
 * Checks that the calls in cursor_services hand back what the engine answers, and that an engine
 * error comes through with its code and context intact.
 */
#include "cursor/core/storage_services.h"

#include <gtest/gtest.h>

#include "cursor/core/tests/cursor_test_support.h"

namespace korvel {
namespace {

class StorageServicesTest : public ::testing::Test, protected testing::CursorFixture {};

TEST_F(StorageServicesTest, TheForwardsReachTheEngine) {
  EXPECT_EQ(cursor_services::GetTypeDataSize(field_type::kInteger, 0), 4);
  EXPECT_EQ(cursor_services::GetTypeDataSize(field_type::kBcd, 0), 34);
  FieldDescriptor bcd;
  bcd.DataType = field_type::kBcd;
  bcd.StoredSize = 34;
  // The key size is 8 though the field stores 34 bytes, so handing back StoredSize would fail
  // here.
  EXPECT_EQ(cursor_services::GetFieldKeySize(bcd), 8);
  TLocaleStringList words;
  TTextCharSet space{};
  TTextCharSet include{};
  cursor_services::GetDefaultTextIndexParams(words, space, include);
  EXPECT_EQ(words.Count(), 22);
  TErrorContext context;
  context.TableName = "Claim";
  try {
    // A call that returned would run into FAIL.
    cursor_services::RaiseEngineError(KORVEL_INDEXCORRUPT, context);
    FAIL() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(error.ErrorTableName(), "Claim");
  }
}

}  // namespace
}  // namespace korvel
