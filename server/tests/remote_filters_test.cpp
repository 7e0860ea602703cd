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
    localCursor_.reset();
    remoteCursor_.reset();
    RemoteCursorFixture::TearDown();
  }
  void SetUpBoth() {
    CreateTables("T");
    localCursor_ = LocalCursor("T");
    remoteCursor_ = std::make_unique<TDataCursor>(RemoteDirectory());
    remoteCursor_->SetTableName("T");
    remoteCursor_->OpenCursor();
    for (std::int32_t i = 1; i <= 15; ++i) {
      for (TDataCursor* cursor : {localCursor_.get(), remoteCursor_.get()}) {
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
  std::unique_ptr<TDataCursor> localCursor_;
  std::unique_ptr<TDataCursor> remoteCursor_;
};

TEST_F(RemoteFilterThreads, FiltersGiveTheSameRecordsLocallyAndThroughTheServer) {
  SetUpBoth();
  TEvenIds localEven{0, localCursor_.get()};
  TEvenIds remoteEven{0, localCursor_.get()};
  struct TBoth {
    TFilter* Local = nullptr;
    TFilter* Remote = nullptr;
  };
  auto both = [&](const std::function<TFilter*(TDataCursor&, TEvenIds&)>& add) {
    return TBoth{add(*localCursor_, localEven), add(*remoteCursor_, remoteEven)};
  };
  const TBoth text = both([](TDataCursor& c, TEvenIds&) {
    return c.AddFilter(nullptr, "Id > 3 and Id < 12", false, false, false, false, nullptr, false,
                       nullptr);
  });
  const TBoth callback = both([](TDataCursor& c, TEvenIds& even) {
    return c.AddFilter(&even, {}, false, false, false, true, &TEvenIds::Routine, false, nullptr);
  });
  ASSERT_NE(remoteCursor_->FilterState().Filters.size(), 0u);
  EXPECT_EQ(Walk(*localCursor_), Walk(*remoteCursor_));

  struct TStep {
    const char* what;
    std::function<void(TDataCursor&, const TBoth&)> run;
  };
  auto pick = [&](TDataCursor& c, const TBoth& b) { return &c == localCursor_.get() ? b.Local : b.Remote; };
  const std::vector<TStep> steps = {
      {"activate the text filter", [&](TDataCursor& c, const TBoth&) { c.ActivateFilter(pick(c, text)); }},
      {"activate the callback filter", [&](TDataCursor& c, const TBoth&) { c.ActivateFilter(pick(c, callback)); }},
      {"deactivate the text filter", [&](TDataCursor& c, const TBoth&) { c.DeactivateFilter(pick(c, text)); }},
      {"activate all", [&](TDataCursor& c, const TBoth&) { c.ActivateFilter(nullptr); }},
      {"drop the callback filter", [&](TDataCursor& c, const TBoth&) { c.DropFilter(pick(c, callback)); }},
      {"deactivate all", [&](TDataCursor& c, const TBoth&) { c.DeactivateFilter(nullptr); }},
  };
  for (const TStep& step : steps) {
    step.run(*localCursor_, text);
    step.run(*remoteCursor_, text);
    EXPECT_EQ(Walk(*localCursor_), Walk(*remoteCursor_)) << step.what;
  }
  // The callback ran in this process for the remote cursor too.
  EXPECT_GT(remoteEven.Calls, 0);
  // A filter of another cursor is refused on both sides alike.
  EXPECT_EQ(testing::CodeOf([&] { remoteCursor_->ActivateFilter(text.Local); }),
            testing::CodeOf([&] { localCursor_->ActivateFilter(text.Remote); }));
  // A caller's own tree, then every filter dropped.
  for (TDataCursor* cursor : {localCursor_.get(), remoteCursor_.get()}) {
    TExpTokenPtr tree = localCursor_->ParseFilterExpression("Code = 'c5' or Id = 15");
    localCursor_->VerifyFilterExpression(*tree);
    TFilter* filter = cursor->AddFilter(nullptr, {}, false, false, false, false, nullptr, true, tree.release());
    cursor->ActivateFilter(filter);
  }
  EXPECT_EQ(Walk(*localCursor_), Walk(*remoteCursor_));
  localCursor_->DropFilter(nullptr);
  remoteCursor_->DropFilter(nullptr);
  EXPECT_EQ(Walk(*localCursor_), Walk(*remoteCursor_));
  EXPECT_EQ(remoteCursor_->FilterState().Filters.size(), 0u);
}

// A filter text's compare options reach the server: case-insensitive
// equality, and a "*" that is a prefix pattern or (no partial compare) a
// plain character, give the same records as on the local cursor.
TEST_F(RemoteFilterThreads, AFilterTextsOptionsGiveTheSameRecordsThroughTheServer) {
  SetUpBoth();
  for (TDataCursor* cursor : {localCursor_.get(), remoteCursor_.get()}) {
    for (const auto& [id, name] : {std::pair{16, "n*"}, std::pair{17, "N1"}, std::pair{18, "N*x"}}) {
      auto row = Row(*cursor, id, name, "C" + std::to_string(id));
      cursor->AppendRecord(row.data(), false, false, false, false, true);
    }
  }
  struct TCase {
    const char* text;
    bool noPartialCompare;
    bool caseInsensitive;
    std::string expected;  // the ids the local cursor shows
  };
  const std::vector<TCase> cases = {
      {"Name = 'n1'", false, false, "1 5 9 13"},
      {"Name = 'n1'", false, true, "1 5 9 13 17"},
      {"Name <> 'N1'", false, true, "2 3 4 6 7 8 10 11 12 14 15 16 18"},
      {"Name = 'n*'", false, false, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"Name = 'n*'", true, false, "16"},
      {"Name = 'n*'", true, true, "16"},
      {"Name = 'n*'", false, true, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"},
      {"Code = 'c1*' and Name = 'N*'", false, true, "1 10 11 12 13 14 15 16 17 18"},
      {"Name = '*'", false, false, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18"},
      {"Name = '*'", true, false, ""},
  };
  auto ids = [](TDataCursor& cursor) {
    std::string text;
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      cursor.GetFieldValue(1, record.data(), isNull, &id);
      text += (text.empty() ? "" : " ") + std::to_string(id);
    }
    return text;
  };
  for (const TCase& c : cases) {
    std::string shown[2];
    int side = 0;
    for (TDataCursor* cursor : {localCursor_.get(), remoteCursor_.get()}) {
      TFilter* filter = cursor->AddFilter(nullptr, c.text, c.noPartialCompare, c.caseInsensitive,
                                          false, false, nullptr, false, nullptr);
      cursor->ActivateFilter(filter);
      shown[side++] = ids(*cursor);
      cursor->DropFilter(filter);
    }
    EXPECT_EQ(shown[0], c.expected) << c.text << " " << c.noPartialCompare << c.caseInsensitive;
    EXPECT_EQ(shown[1], shown[0]) << c.text << " " << c.noPartialCompare << c.caseInsensitive;
  }
}

// Passes ids up to a limit; counts its calls.
struct TSmallIds {
  int Calls = 0;
  TDataCursor* Image = nullptr;
  static bool Routine(void* self, std::int32_t, const std::uint8_t* record, std::int32_t) {
    auto& small = *static_cast<TSmallIds*>(self);
    ++small.Calls;
    bool isNull = true;
    std::int32_t id = 0;
    small.Image->GetFieldValue(1, record, isNull, &id);
    return !isNull && id <= 8;
  }
};

// Two callback filters on one cursor that disagree about most records: the
// server asks each record of the filter it evaluates, and that filter's own
// routine answers, so switching one off leaves exactly the other's records,
// as on a local cursor.
TEST_F(RemoteFilterThreads, EachCallbackFilterAnswersForItselfThroughTheServer) {
  SetUpBoth();
  TEvenIds even[2] = {{0, localCursor_.get()}, {0, localCursor_.get()}};
  TSmallIds small[2] = {{0, localCursor_.get()}, {0, localCursor_.get()}};
  TFilter* evenFilter[2] = {};
  TFilter* smallFilter[2] = {};
  TDataCursor* cursors[2] = {localCursor_.get(), remoteCursor_.get()};
  for (int side = 0; side < 2; ++side) {
    evenFilter[side] = cursors[side]->AddFilter(&even[side], {}, false, false, false, false,
                                                &TEvenIds::Routine, false, nullptr);
    smallFilter[side] = cursors[side]->AddFilter(&small[side], {}, false, false, false, false,
                                                 &TSmallIds::Routine, false, nullptr);
  }
  struct TStep {
    const char* what;
    std::function<void(int)> run;
    const char* ids;  // what the local cursor shows
  };
  auto ids = [](TDataCursor& cursor) {
    std::string text;
    cursor.SetToBegin();
    std::vector<std::uint8_t> record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == KORVEL_NONE) {
      bool isNull = true;
      std::int32_t id = 0;
      cursor.GetFieldValue(1, record.data(), isNull, &id);
      text += (text.empty() ? "" : " ") + std::to_string(id);
    }
    return text;
  };
  const std::vector<TStep> steps = {
      {"even on", [&](int s) { cursors[s]->ActivateFilter(evenFilter[s]); },
       "2 4 6 8 10 12 14"},
      {"small on too", [&](int s) { cursors[s]->ActivateFilter(smallFilter[s]); }, "2 4 6 8"},
      {"even off", [&](int s) { cursors[s]->DeactivateFilter(evenFilter[s]); },
       "1 2 3 4 5 6 7 8"},
      {"both on", [&](int s) { cursors[s]->ActivateFilter(nullptr); }, "2 4 6 8"},
      {"small dropped", [&](int s) { cursors[s]->DropFilter(smallFilter[s]); },
       "2 4 6 8 10 12 14"},
  };
  for (const TStep& step : steps) {
    std::string shown[2];
    for (int side = 0; side < 2; ++side) {
      step.run(side);
      shown[side] = ids(*cursors[side]);
    }
    EXPECT_EQ(shown[0], step.ids) << step.what;
    EXPECT_EQ(shown[1], shown[0]) << step.what;
    EXPECT_EQ(remoteCursor_->VisibleRecordCount(), localCursor_->VisibleRecordCount())
        << step.what;
  }
  // Both routines ran in this process for the remote cursor.
  EXPECT_GT(even[1].Calls, 0);
  EXPECT_GT(small[1].Calls, 0);
}

}  // namespace
}  // namespace korvel
