// The engine's cursor with filters locally and through a server: a filter
// text, a caller's expression tree and a callback filter (its routine runs
// in the client, asked by the server) give the same records, counts and
// positions on both sides, through activation, deactivation and drops.
#include <gtest/gtest.h>

#include "cursor/filters/filter_state.h"
#include "server/tests/remote_cursor_fixture.h"

namespace korvel {
namespace {

using testing::RemoteCursorFixture;

// Passes even ids; counts its calls.
struct TEvenIds {
  int Calls = 0;
  TDataCursor* Image = nullptr;
  static bool Routine(void* self, std::int32_t, const std::uint8_t* record, std::int32_t) {
    auto& even = *static_cast<TEvenIds*>(self);
    ++even.Calls;
    bool isNull = true;
    std::int32_t id = 0;
    even.Image->GetFieldValue(1, record, isNull, &id);
    return !isNull && id % 2 == 0;
  }
};

class RemoteFilterThreads : public RemoteCursorFixture {
 protected:
  void TearDown() override {
    local_cursor_.reset();
    remote_cursor_.reset();
    RemoteCursorFixture::TearDown();
  }
  void SetUpBoth() {
    CreateTables("T");
    local_cursor_ = LocalCursor("T");
    remote_cursor_ = std::make_unique<TDataCursor>(RemoteDirectory());
    remote_cursor_->SetTableName("T");
    remote_cursor_->OpenCursor();
    for (std::int32_t i = 1; i <= 15; ++i) {
      for (TDataCursor* cursor : {local_cursor_.get(), remote_cursor_.get()}) {
        auto row = Row(*cursor, i, "n" + std::to_string(i % 4), "c" + std::to_string(i));
        cursor->AppendRecord(row.data(), false, false, false, false, true);
      }
    }
  }
  // The ids a walk shows, the visible count and the record number of the
  // last one, as text.
  static std::string Walk(TDataCursor& cursor) {
    std::string text;
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      cursor.GetFieldValue(1, record.data(), isNull, &id);
      text += std::to_string(id) + "@" + std::to_string(cursor.CurrentRecordNumber()) + " ";
    }
    return text + "| " + std::to_string(cursor.VisibleRecordCount()) +
           (cursor.FilterActive() ? " filtered" : " all");
  }
  std::unique_ptr<TDataCursor> local_cursor_;
  std::unique_ptr<TDataCursor> remote_cursor_;
};

TEST_F(RemoteFilterThreads, FiltersGiveTheSameRecordsLocallyAndThroughTheServer) {
  SetUpBoth();
  TEvenIds localEven{0, local_cursor_.get()};
  TEvenIds remoteEven{0, local_cursor_.get()};
  struct TBoth {
    TFilter* Local = nullptr;
    TFilter* Remote = nullptr;
  };
  auto both = [&](const std::function<TFilter*(TDataCursor&, TEvenIds&)>& add) {
    return TBoth{add(*local_cursor_, localEven), add(*remote_cursor_, remoteEven)};
  };
  const TBoth text = both([](TDataCursor& c, TEvenIds&) {
    return c.AddFilter(nullptr, "Id > 3 and Id < 12", false, false, false, false, nullptr, false,
                       nullptr);
  });
  const TBoth callback = both([](TDataCursor& c, TEvenIds& even) {
    return c.AddFilter(&even, {}, false, false, false, true, &TEvenIds::Routine, false, nullptr);
  });
  ASSERT_NE(remote_cursor_->FilterState().Filters.size(), 0u);
  EXPECT_EQ(Walk(*local_cursor_), Walk(*remote_cursor_));

  struct TStep {
    const char* what;
    std::function<void(TDataCursor&, const TBoth&)> run;
  };
  auto pick = [&](TDataCursor& c, const TBoth& b) { return &c == local_cursor_.get() ? b.Local : b.Remote; };
  const std::vector<TStep> steps = {
      {"activate the text filter", [&](TDataCursor& c, const TBoth&) { c.ActivateFilter(pick(c, text)); }},
      {"activate the callback filter", [&](TDataCursor& c, const TBoth&) { c.ActivateFilter(pick(c, callback)); }},
      {"deactivate the text filter", [&](TDataCursor& c, const TBoth&) { c.DeactivateFilter(pick(c, text)); }},
      {"activate all", [&](TDataCursor& c, const TBoth&) { c.ActivateFilter(nullptr); }},
      {"drop the callback filter", [&](TDataCursor& c, const TBoth&) { c.DropFilter(pick(c, callback)); }},
      {"deactivate all", [&](TDataCursor& c, const TBoth&) { c.DeactivateFilter(nullptr); }},
  };
  for (const TStep& step : steps) {
    step.run(*local_cursor_, text);
    step.run(*remote_cursor_, text);
    EXPECT_EQ(Walk(*local_cursor_), Walk(*remote_cursor_)) << step.what;
  }
  // The callback ran in this process for the remote cursor too.
  EXPECT_GT(remoteEven.Calls, 0);
  // A filter of another cursor is refused on both sides alike.
  EXPECT_EQ(testing::CodeOf([&] { remote_cursor_->ActivateFilter(text.Local); }),
            testing::CodeOf([&] { local_cursor_->ActivateFilter(text.Remote); }));
  // A caller's own tree, then every filter dropped.
  for (TDataCursor* cursor : {local_cursor_.get(), remote_cursor_.get()}) {
    TExpTokenPtr tree = local_cursor_->ParseFilterExpression("Code = 'c5' or Id = 15");
    local_cursor_->VerifyFilterExpression(*tree);
    TFilter* filter = cursor->AddFilter(nullptr, {}, false, false, false, false, nullptr, true, tree.release());
    cursor->ActivateFilter(filter);
  }
  EXPECT_EQ(Walk(*local_cursor_), Walk(*remote_cursor_));
  local_cursor_->DropFilter(nullptr);
  remote_cursor_->DropFilter(nullptr);
  EXPECT_EQ(Walk(*local_cursor_), Walk(*remote_cursor_));
  EXPECT_EQ(remote_cursor_->FilterState().Filters.size(), 0u);
}

}  // namespace
}  // namespace korvel
