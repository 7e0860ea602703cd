// Memo and binary fields of the table component through a server: the same
// script of appends, edits, posts and cancels, writing through the BLOB
// stream and through the fields, must read back the same on a remote
// database as on a local one, and as the values written.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "components/tables/korvel_blob_stream.h"
#include "components/tables/korvel_table.h"
#include "framework/streams.h"
#include "server/tests/remote_components_fixture.h"

namespace korvel {
namespace {

using testing::RemoteComponentsFixture;
using TValue = std::optional<std::string>;

// The values every step draws from: null, empty, small, 5,000 bytes and
// 300 KB (binary bytes with zeros for the BLOB field, text for the memo).
enum TCase { kNull, kEmpty, kSmall, kMid, kLarge };

std::string Bytes(std::size_t size, std::uint32_t seed, bool text) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) {
    c = text ? static_cast<char>('a' + random() % 26) : static_cast<char>(random() % 256);
  }
  return out;
}

TValue Value(TCase c, bool text, std::uint32_t seed) {
  switch (c) {
    case kNull: return std::nullopt;
    case kEmpty: return std::string();
    case kSmall: return text ? "a memo of line one\r\nand two" : std::string("\0\x01\xff\x7f", 4);
    case kMid: return Bytes(5000, seed, text);
    case kLarge: return Bytes(300 * 1024, seed + 1, text);
  }
  return std::nullopt;
}

// How a value is written: the field's own setter, the component's BLOB
// stream in uneven pieces, or the field loading a memory stream.
enum THow { kField, kStream, kLoad };

void Write(TKORVELTable& table, const std::string& name, const TValue& value, THow how) {
  auto& field = dynamic_cast<TBlobField&>(*table.FieldByName(name));
  if (!value) {
    field.Clear();
    return;
  }
  switch (how) {
    case kField: field.SetAsString(*value); break;
    case kStream: {
      TKORVELBlobStream stream(field, TBlobStreamMode::bmWrite);
      std::size_t done = 0;
      std::size_t piece = 3;
      while (done < value->size()) {
        const std::size_t n = std::min(piece, value->size() - done);
        stream.WriteBuffer(value->data() + done, static_cast<std::int64_t>(n));
        done += n;
        piece = piece * 5 + 11;
      }
      stream.CheckInvariants();
      break;
    }
    case kLoad: {
      TMemoryStream source;
      source.WriteBuffer(value->data(), static_cast<std::int64_t>(value->size()));
      field.LoadFromStream(source);
      break;
    }
  }
}

// A value as the data set shows it: null or not, and its bytes read both
// through the field and through a read stream (which must agree).
std::string Shown(TKORVELTable& table, const std::string& name, std::string* bytes = nullptr) {
  auto& field = dynamic_cast<TBlobField&>(*table.FieldByName(name));
  const std::string byField = field.AsString();
  std::unique_ptr<TStream> stream = table.CreateBlobStream(&field, TBlobStreamMode::bmRead);
  std::string byStream(static_cast<std::size_t>(stream->Size()), '\0');
  stream->ReadBuffer(byStream.data(), static_cast<std::int64_t>(byStream.size()));
  EXPECT_EQ(byField, byStream) << name;
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : byField) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  const std::string shown = std::string(field.IsNull() ? "null " : "") + std::to_string(byField.size()) +
                            ":" + std::to_string(hash);
  if (bytes != nullptr) *bytes = std::move(byStream);
  return shown;
}

struct TStep {
  enum TKind { kAppend, kEdit, kCancelEdit, kCancelAppend, kReopen, kDelete } Kind;
  std::int32_t Id;
  TCase Memo;
  TCase Data;
  THow How;
};

class RemoteTableBlobsThreads : public RemoteComponentsFixture {
 protected:
  static std::unique_ptr<TKORVELTable> Table(const std::string& database) {
    auto table = std::make_unique<TKORVELTable>(nullptr);
    table->SetDatabaseName(database);
    table->SetSessionName(database == "far" ? "far" : "Default");
    table->SetTableName("Attach");
    return table;
  }

  // Runs the steps on the database's table (created here) and returns what
  // it showed after each; checks every value against the written one.
  std::vector<std::string> Run(const std::string& database, const std::vector<TStep>& steps) {
    std::vector<std::string> shown;
    auto table = Table(database);
    table->FieldDefs().Add(0, "Id", ftInteger, 0, true);
    table->FieldDefs().Add(0, "Notes", ftMemo, 0, false);
    table->FieldDefs().Add(0, "Data", ftBlob, 0, false);
    table->IndexDefs().Add("", "Id", ixPrimary);
    table->CreateTable();
    table->Open();
    // The model: the values each record holds (null reads as no bytes).
    std::map<std::int32_t, std::pair<TValue, TValue>> model;
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const TStep& step = steps[i];
      const std::string at = database + " step " + std::to_string(i);
      const TValue memo = Value(step.Memo, true, seed++);
      const TValue data = Value(step.Data, false, seed++);
      switch (step.Kind) {
        case TStep::kAppend:
        case TStep::kCancelAppend:
          table->Append();
          table->FieldByName("Id")->SetAsInteger(step.Id);
          Write(*table, "Notes", memo, step.How);
          Write(*table, "Data", data, step.How == kField ? kStream : kField);
          // A second look at the edited record sees the new values.
          shown.push_back(at + " editing " + Shown(*table, "Notes") + " " + Shown(*table, "Data"));
          if (step.Kind == TStep::kAppend) {
            table->Post();
            model[step.Id] = {memo, data};
          } else {
            table->Cancel();
          }
          break;
        case TStep::kEdit:
        case TStep::kCancelEdit:
          EXPECT_TRUE(table->FindKey({TVariant(step.Id)})) << at;
          table->Edit();
          Write(*table, "Notes", memo, step.How);
          Write(*table, "Data", data, step.How == kLoad ? kStream : kLoad);
          shown.push_back(at + " editing " + Shown(*table, "Notes") + " " + Shown(*table, "Data"));
          if (step.Kind == TStep::kEdit) {
            table->Post();
            model[step.Id] = {memo, data};
          } else {
            table->Cancel();
          }
          break;
        case TStep::kReopen:
          table->Close();
          table = Table(database);
          table->Open();
          break;
        case TStep::kDelete:
          EXPECT_TRUE(table->FindKey({TVariant(step.Id)})) << at;
          table->Delete();
          model.erase(step.Id);
          break;
      }
      // The step's own record after a write (the stored one, found again),
      // every record from the first after a reopen or a delete.
      std::string rows = at + ":";
      auto expected = model.begin();
      const bool whole = step.Kind == TStep::kReopen || step.Kind == TStep::kDelete;
      bool scan = true;
      if (whole) {
        table->First();
      } else {
        scan = table->FindKey({TVariant(step.Id)});
        EXPECT_EQ(scan, model.count(step.Id) == 1) << at;
        expected = model.find(step.Id);
      }
      while (scan && !table->Eof()) {
        const std::int32_t id = table->FieldByName("Id")->AsInteger();
        std::string notes;
        std::string data;
        rows += " " + std::to_string(id) + "=" + Shown(*table, "Notes", &notes) + "/" +
                Shown(*table, "Data", &data);
        if (expected == model.end() || expected->first != id) {
          ADD_FAILURE() << at << ": record " << id << " not expected";
        } else {
          EXPECT_EQ(notes, expected->second.first.value_or("")) << at << " Notes of " << id;
          EXPECT_EQ(data, expected->second.second.value_or("")) << at << " Data of " << id;
          ++expected;
        }
        if (!whole) break;
        table->Next();
      }
      if (whole) {
        EXPECT_TRUE(expected == model.end()) << at << ": records missing";
      }
      shown.push_back(rows);
    }
    table->Close();
    return shown;
  }
};

TEST_F(RemoteTableBlobsThreads, MemoAndBinaryFieldsReadBackAsOnALocalDatabase) {
  const std::vector<TStep> steps = {
      {TStep::kAppend, 1, kNull, kNull, kField},
      {TStep::kAppend, 2, kEmpty, kEmpty, kStream},
      {TStep::kAppend, 3, kSmall, kMid, kLoad},
      {TStep::kAppend, 4, kMid, kLarge, kStream},
      {TStep::kAppend, 5, kLarge, kSmall, kField},
      {TStep::kCancelAppend, 9, kMid, kLarge, kStream},
      {TStep::kEdit, 1, kSmall, kLarge, kStream},
      {TStep::kEdit, 4, kNull, kEmpty, kField},
      {TStep::kCancelEdit, 3, kLarge, kNull, kStream},
      {TStep::kCancelEdit, 5, kNull, kMid, kLoad},
      {TStep::kReopen, 0, kNull, kNull, kField},
      {TStep::kEdit, 5, kMid, kMid, kLoad},
      {TStep::kEdit, 2, kLarge, kNull, kField},
      {TStep::kEdit, 3, kEmpty, kSmall, kStream},
      {TStep::kDelete, 4, kNull, kNull, kField},
      {TStep::kReopen, 0, kNull, kNull, kField},
      {TStep::kEdit, 1, kNull, kNull, kLoad},
  };
  const std::vector<std::string> local = Run("near", steps);
  const std::vector<std::string> remote = Run("far", steps);
  // The remote table lives in the server's folder.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("db") + "/Attach.blb"));
  ASSERT_EQ(local.size(), remote.size());
  for (std::size_t i = 0; i < local.size(); ++i) {
    EXPECT_EQ(remote[i].substr(3), local[i].substr(4));
  }
}

}  // namespace
}  // namespace korvel
