#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cursor/filters/filter.h"
#include "cursor/textfiles/tests/text_table_fixture.h"
#include "foundation/convert.h"
#include "storage/engine/engine_error.h"

namespace korvel::testing {
namespace {

class TextTransferModel : public TextTableFixture {};

// The file as a plain writer of the format puts it: the reference the
// export is held to.
std::string ReferenceValue(const TTextRow& row, const std::string& field, char decimal) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      out.push_back(c);
      if (c == '"') out.push_back('"');
    }
    return out + "\"";
  };
  if (field == "Id") return row.Id ? std::to_string(*row.Id) : "";
  if (field == "Name") return row.Name ? quoted(*row.Name) : "";
  if (field == "Code") return row.Code ? quoted(*row.Code) : "";
  if (field == "Amount") return row.Amount ? FloatToTextSep(decimal, *row.Amount) : "";
  if (field == "Day" && row.Day) {
    int y = 0, m = 0, d = 0;
    DecodeDate(*row.Day, y, m, d);
    char text[16];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", d, m, y);
    return text;
  }
  return "";
}

std::string RandomText(std::mt19937& rng, std::size_t maxLength) {
  const std::string alphabet = "ab \"',;|\tx.-";
  std::string s;
  const std::size_t length = rng() % (maxLength + 1);
  for (std::size_t i = 0; i < length; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  // Stored strings lose trailing blanks and an empty one is NULL.
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Random rows through export and import with random settings: the file is
// the reference writer's, byte for byte, and the second table ends up with
// the model's rows.
TEST_F(TextTransferModel, RandomRowsRoundTripThroughTheFile) {
  std::mt19937 rng(4206);
  const std::vector<std::string> all = {"Id", "Name", "Amount", "Day", "Code"};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const std::string source = "S" + std::to_string(round);
    const std::string target = "D" + std::to_string(round);
    MakeTable(source);
    MakeTable(target);
    auto from = OpenTable(source);
    std::vector<TTextRow> model;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      TTextRow row;
      if (rng() % 6 != 0) row.Id = static_cast<std::int32_t>(rng() % 2000000) - 1000000;
      if (rng() % 4 != 0) {
        const std::string s = RandomText(rng, 12);
        if (!s.empty()) row.Name = s;
      }
      if (rng() % 4 != 0) row.Amount = (static_cast<double>(rng() % 100000) - 50000) / 8;
      if (rng() % 4 != 0) row.Day = Day(1900 + static_cast<int>(rng() % 200), 1 + rng() % 12, 1 + rng() % 28);
      if (rng() % 4 != 0) {
        const std::string s = RandomText(rng, 10);
        if (!s.empty()) row.Code = s;
      }
      Append(*from, row);
      model.push_back(row);
    }
    std::vector<std::string> fields = all;
    std::shuffle(fields.begin(), fields.end(), rng);
    fields.resize(1 + rng() % fields.size());
    TTextTransferJob job = Job(*from, source + ".txt", fields);
    job.Delimiter = ",;\t |"[rng() % 5];
    job.DecimalSeparator = job.Delimiter == ',' ? '.' : ",."[rng() % 2];
    job.DateFormat = "dd.mm.yyyy";
    job.WithFieldNames = rng() % 2 == 0;

    ASSERT_EQ(from->ExportTable(job), count);
    std::string expected;
    if (job.WithFieldNames) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f > 0) expected.push_back(job.Delimiter);
        expected += fields[f];
      }
      expected += "\r\n";
    }
    for (const TTextRow& row : model) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f > 0) expected.push_back(job.Delimiter);
        expected += ReferenceValue(row, fields[f], job.DecimalSeparator);
      }
      expected += "\r\n";
    }
    ASSERT_EQ(ReadWholeFile(job.FileName), expected);

    // A record with only NULLs in a one-column file is an empty line: no
    // record. Every other row comes back with exactly the listed fields.
    std::vector<TTextRow> back;
    for (const TTextRow& row : model) {
      TTextRow kept;
      for (const std::string& f : fields) {
        if (f == "Id") kept.Id = row.Id;
        if (f == "Name") kept.Name = row.Name;
        if (f == "Amount") kept.Amount = row.Amount;
        if (f == "Day") kept.Day = row.Day;
        if (f == "Code") kept.Code = row.Code;
      }
      if (fields.size() == 1 && kept == TTextRow{}) continue;
      back.push_back(kept);
    }
    auto into = OpenTable(target);
    if (job.WithFieldNames && rng() % 2 == 0) job.Fields.clear();  // the name line alone
    EXPECT_EQ(into->ImportTable(job), static_cast<std::int32_t>(back.size()));
    EXPECT_EQ(Rows(*into), back);
    into->CloseCursor();
    from->CloseCursor();
  }
}

void RecordPercent(void* data, std::int32_t percent) {
  static_cast<std::vector<std::int32_t>*>(data)->push_back(percent);
}

// A file of several chunks with LF-only lines among CR LF ones, a line
// longer than a chunk, and lines across every chunk boundary.
TEST_F(TextTransferModel, LargeFileAcrossChunksWithProgress) {
  MakeTable("Big");
  auto cursor = OpenTable("Big");
  // A name line with an unnamed third column whose long values are
  // skipped: they make the file long without making records slow.
  std::string file = "Id,Name,\r\n";
  std::vector<TTextRow> model;
  const std::string filler(90, 'f');
  constexpr int kCount = 2500;
  for (int i = 0; i < kCount; ++i) {
    if (i == 1000) {
      // One line of 200,000 bytes: the value is cut to the field.
      file += std::to_string(i) + ",\"" + std::string(200000, 'y') + "\"\r\n";
      model.push_back({i, std::string(30, 'y'), std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt});
      continue;
    }
    const std::string name = "name " + std::to_string(i * 7);
    file += std::to_string(i) + ",\"" + name + "\"," + filler + (i % 3 == 0 ? "\n" : "\r\n");
    model.push_back({i, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  }
  ASSERT_GT(file.size(), 6 * kTextChunkSize);
  WriteWholeFile(files_.file("big.txt"), file);
  std::vector<std::int32_t> percents;
  cursor->SetProgressCallback(&percents, &RecordPercent);
  TTextTransferJob job = Job(*cursor, "big.txt", {});
  job.WithFieldNames = true;
  EXPECT_EQ(cursor->ImportTable(job), kCount);
  EXPECT_EQ(Rows(*cursor), model);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_GT(percents.size(), 2u);

  // And out again: the export's buffer is written in pieces below 64 KiB.
  percents.clear();
  job = Job(*cursor, "out.txt", {"Id", "Name"});
  EXPECT_EQ(cursor->ExportTable(job), kCount);
  std::string again;
  for (const TTextRow& row : model) again += std::to_string(*row.Id) + ",\"" + *row.Name + "\"\r\n";
  EXPECT_EQ(ReadWholeFile(job.FileName), again);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
}

// An import's progress: one report per step of the file read, ending at
// 100 exactly once; an empty file imports nothing and reports 100 once.
TEST_F(TextTransferModel, ImportProgressEndsAtOneHundredOnce) {
  // Exactly two chunks: half the file after the first read.
  std::string two;
  std::int32_t lines = 0;
  while (two.size() + 40 < 2 * kTextChunkSize) {
    two += std::to_string(lines++) + ",\"n\"\r\n";
  }
  const std::string id = std::to_string(lines++);
  two += id + ",\"" + std::string(2 * kTextChunkSize - two.size() - id.size() - 5, 'z') + "\"\r\n";
  ASSERT_EQ(two.size(), 2 * kTextChunkSize);
  struct TCase {
    const char* what;
    std::string file;
    std::int32_t rows;
    std::vector<std::int32_t> percents;
  };
  const TCase cases[] = {
      {"empty", "", 0, {100}},
      {"one line", "1,\"a\"\r\n", 1, {100}},
      {"two chunks", two, lines, {50, 100}},
  };
  int table = 0;
  for (const TCase& c : cases) {
    const std::string name = "P" + std::to_string(table++);
    MakeTable(name);
    auto cursor = OpenTable(name);
    ASSERT_LE(cursor->GetProgressStep(), 50);
    WriteWholeFile(files_.file("p.txt"), c.file);
    std::vector<std::int32_t> percents;
    cursor->SetProgressCallback(&percents, &RecordPercent);
    EXPECT_EQ(cursor->ImportTable(Job(*cursor, "p.txt", {"Id", "Name"})), c.rows) << c.what;
    EXPECT_EQ(percents, c.percents) << c.what;
  }
}

// A line past the longest the import holds stops it with its own text; the
// records before stay.
TEST_F(TextTransferModel, LineBeyondTheLimitStopsTheImport) {
  MakeTable("L");
  auto cursor = OpenTable("L");
  std::string file = "1,\"a\"\r\n2,\"";
  file.append(kMaxImportLineLength, 'z');
  file += "\"\r\n3,\"c\"\r\n";
  WriteWholeFile(files_.file("long.txt"), file);
  TTextTransferJob job = Job(*cursor, "long.txt", {"Id", "Name"});
  try {
    (void)cursor->ImportTable(job);
    ADD_FAILURE() << "no error";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_IMPORTERROR);
    EXPECT_EQ(error.ErrorMessage(), "Line longer than 16777216 bytes in import data");
    EXPECT_EQ(error.ErrorLine(), 2);
    EXPECT_EQ(error.ErrorColumn(), 1);
  }
  EXPECT_EQ(Rows(*cursor).size(), 1u);
}

TEST_F(TextTransferModel, ExportWritesWhatTheFilterShows) {
  MakeTable("F");
  auto cursor = OpenTable("F");
  for (int i = 1; i <= 10; ++i) {
    Append(*cursor, {i, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt});
  }
  TFilter* filter = cursor->AddFilter(nullptr, "Id > 7", false, false, false, true, nullptr,
                                      false, nullptr);
  cursor->ActivateFilter(filter);
  TTextTransferJob job = Job(*cursor, "f.txt", {"Id"});
  EXPECT_EQ(cursor->ExportTable(job), 3);
  EXPECT_EQ(ReadWholeFile(job.FileName), "8\r\n9\r\n10\r\n");
}

TEST_F(TextTransferModel, JobErrors) {
  MakeTable("E");
  auto cursor = OpenTable("E");
  Append(*cursor, {1, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto failure = [&](auto action) -> std::pair<ErrorCode, std::string> {
    try {
      action();
    } catch (const EKORVELEngineError& error) {
      return {error.ErrorCode(), error.what()};
    }
    return {KORVEL_NONE, ""};
  };
  TTextTransferJob job = Job(*cursor, "e.txt", {});
  EXPECT_EQ(failure([&] { (void)cursor->ExportTable(job); }),
            std::make_pair(KORVEL_EXPORTERROR,
                           std::string("KORVEL Engine Error # 11310 An error occurred during the "
                                       "export from the table 'E' - No fields specified for "
                                       "export data")));
  job = Job(*cursor, "e.txt", {"Id"});
  job.Delimiter = '"';
  EXPECT_EQ(failure([&] { (void)cursor->ExportTable(job); }).first, KORVEL_EXPORTERROR);
  EXPECT_EQ(failure([&] { (void)cursor->ImportTable(job); }).first, KORVEL_IMPORTERROR);
  job.Delimiter = ',';
  job.Fields[0].Name = "Missing";
  EXPECT_EQ(failure([&] { (void)cursor->ExportTable(job); }).first, KORVEL_OUTOFRANGE);
  job = Job(*cursor, "no/such/dir/e.txt", {"Id"});
  const ErrorCode exportCode = failure([&] { (void)cursor->ExportTable(job); }).first;
  EXPECT_GE(exportCode, 11010);
  EXPECT_LE(exportCode, 11047);
  const ErrorCode importCode = failure([&] { (void)cursor->ImportTable(job); }).first;
  EXPECT_GE(importCode, 11010);
  EXPECT_LE(importCode, 11047);
  // Nothing was appended by the failed imports.
  EXPECT_EQ(Rows(*cursor).size(), 1u);
}

}  // namespace
}  // namespace korvel::testing
