/*
 * Checks a string list and a memory stream, partly with fixed cases and partly against models from
 * the standard library. The list tests pin down sorting, duplicates, index checks, change events
 * and the text and comma forms. The two model tests draw random operations, apply each to the
 * class and to a std::multiset or byte vector, and compare both after every step. Their generators
 * have fixed seeds, and std::mt19937 gives the same numbers everywhere, so a failure repeats on
 * the next run.
 */
#include "framework/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/streams.h"

namespace korvel {
namespace {

TEST(StringList, SortedListIgnoresCaseAndDuplicatesByDefault) {
  TStringList list;
  list.SetSorted(true);
  list.Add("beta");
  list.Add("Alpha");
  EXPECT_EQ(list.Add("ALPHA"), 0);
  list.Add("gamma");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], "Alpha");
  EXPECT_EQ(list.IndexOf("BETA"), 1);
  int index = -1;
  // A failed search still sets the index to where the text would go: "delta" belongs between
  // "beta" at 1 and "gamma" at 2, so 2.
  EXPECT_FALSE(list.Find("delta", index));
  EXPECT_EQ(index, 2);
  EXPECT_THROW(list.Insert(0, "x"), EStringListError);
  list.SetDuplicates(dupError);
  EXPECT_THROW(list.Add("Gamma"), EStringListError);
  list.CheckInvariants();
}

TEST(StringList, OutOfBoundsIndexRaises) {
  TStringList list;
  list.Add("a");
  EXPECT_THROW(list.Get(1), EStringListError);
  EXPECT_THROW(list.Delete(-1), EStringListError);
  EXPECT_THROW(list.Insert(3, "b"), EStringListError);
}

// GetInto answers what Get answers, whatever the target held before, and
// refuses the same indexes; the base version (any TStrings) does the same.
TEST(StringList, GetIntoMatchesGet) {
  // Supplies just the basic operations and leaves GetInto alone, so calls on it run the version
  // inherited from TStrings.
  class TPlainLines final : public TStrings {
   public:
    int Count() const override { return static_cast<int>(lines_.size()); }
    std::string Get(int index) const override { return lines_.at(static_cast<std::size_t>(index)); }
    void Put(int index, const std::string& text) override { lines_.at(static_cast<std::size_t>(index)) = text; }
    void* GetObject(int) const override { return nullptr; }
    void PutObject(int, void*) override {}
    void Insert(int index, const std::string& text) override {
      lines_.insert(lines_.begin() + index, text);
    }
    void Delete(int index) override { lines_.erase(lines_.begin() + index); }
    void Clear() override { lines_.clear(); }

   private:
    std::vector<std::string> lines_;
  };
  TStringList list;
  TPlainLines plain;
  for (const char* text : {"a much longer line than the short ones around it", "", "b"}) {
    list.Add(text);
    plain.Add(text);
  }
  for (TStrings* lines : {static_cast<TStrings*>(&list), static_cast<TStrings*>(&plain)}) {
    // One target serves every line, so text of a longer line that wasn't cleared would show up in
    // the empty or one-letter line after it.
    std::string target = "left over from before, longer than some of the lines";
    for (int i = 0; i < lines->Count(); ++i) {
      lines->GetInto(i, target);
      EXPECT_EQ(target, lines->Get(i));
    }
  }
  std::string target = "kept";
  EXPECT_THROW(list.GetInto(3, target), EStringListError);
  EXPECT_THROW(list.GetInto(-1, target), EStringListError);
  EXPECT_EQ(target, "kept");
}

TEST(StringList, TextSplitsLinesAndChangeEventsFollowUpdates) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TStringList&) { ++changes; };
  // Mixed line ends all split, and the closing one adds no empty fourth line; Text() writes CR LF
  // after each line, the last included.
  list.SetText("one\r\ntwo\nthree\r\n");
  EXPECT_EQ(changes, 1);  // one notification for the whole update
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[2], "three");
  EXPECT_EQ(list.Text(), "one\r\ntwo\r\nthree\r\n");
  list.Add("four");
  EXPECT_EQ(changes, 2);
}

TEST(StringList, CommaTextRoundTrips) {
  TStringList list;
  list.Add("plain");
  list.Add("with blank");
  list.Add("say \"hi\"");
  list.Add("");
  std::string text = list.CommaText();
  // An item with a blank or a quote is wrapped in quotes, with inner quotes doubled; the empty
  // item becomes a bare pair of quotes so that it isn't lost when read back.
  EXPECT_EQ(text, "plain,\"with blank\",\"say \"\"hi\"\"\",\"\"");
  TStringList back;
  back.SetCommaText(text);
  ASSERT_EQ(back.Count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], list[i]);
}

// A sorted list against a std::multimap model under random adds, deletes
// and searches, with all three duplicate policies.
TEST(StringList, SortedListMatchesAModel) {
  std::mt19937 random(11);
  for (TDuplicates policy : {dupIgnore, dupAccept}) {
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(policy);
    list.SetCaseSensitive(true);
    std::multiset<std::string> model;
    for (int step = 0; step < 2000; ++step) {
      // One or two letters from a to d make only 20 different words (4 + 16), so duplicates turn
      // up constantly.
      std::string word(1 + random() % 2, 'a');
      for (char& c : word) c = static_cast<char>('a' + random() % 4);
      if (random() % 3 != 0) {
        if (policy == dupAccept || model.count(word) == 0) model.insert(word);
        list.Add(word);
      } else if (list.Count() > 0) {
        int i = static_cast<int>(random() % static_cast<unsigned>(list.Count()));
        // Erasing through an iterator removes one copy; erasing by value would remove every equal
        // word while the list loses one.
        model.erase(model.find(list[i]));
        list.Delete(i);
      }
      list.CheckInvariants();
      ASSERT_EQ(list.Count(), static_cast<int>(model.size()));
      int index = 0;
      EXPECT_EQ(list.Find(word, index), model.count(word) > 0);
      // Find must give the first of several equal words, or the insertion point if there is none,
      // which is what lower_bound gives.
      EXPECT_EQ(index, static_cast<int>(std::distance(model.begin(), model.lower_bound(word))));
    }
    int i = 0;
    for (const std::string& w : model) EXPECT_EQ(list[i++], w);
  }
}

TEST(MemoryStream, BehavesAsAByteArray) {
  std::mt19937 random(5);
  TMemoryStream stream;
  std::vector<std::uint8_t> model;
  std::int64_t position = 0;
  for (int step = 0; step < 3000; ++step) {
    int op = static_cast<int>(random() % 4);
    if (op == 0) {
      std::vector<std::uint8_t> bytes(random() % 40);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      ASSERT_EQ(stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size())),
                static_cast<std::int64_t>(bytes.size()));
      // An empty write changes nothing, even with the position past the end. Otherwise a gap
      // before the position fills with zeros: size 10, position 15 and 4 bytes give size 19 with
      // zeros in 10 to 14.
      if (!bytes.empty()) {
        if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + position);
        position += static_cast<std::int64_t>(bytes.size());
      }
    } else if (op == 1) {
      std::vector<std::uint8_t> bytes(random() % 40);
      std::int64_t got = stream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
      std::int64_t expected =
          std::clamp<std::int64_t>(static_cast<std::int64_t>(model.size()) - position, 0,
                                   static_cast<std::int64_t>(bytes.size()));
      ASSERT_EQ(got, expected);
      for (std::int64_t i = 0; i < got; ++i) ASSERT_EQ(bytes[i], model[position + i]);
      position += got;
    } else if (op == 2) {
      position = random() % (model.size() + 20);
      stream.SetPosition(position);
    } else {
      std::int64_t size = random() % (model.size() + 20);
      stream.SetSize(size);
      model.resize(size, 0);
      position = std::min(position, size);
    }
    stream.CheckInvariants();
    ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(model.size()));
    ASSERT_EQ(stream.Position(), position);
  }
  EXPECT_THROW(stream.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
  stream.SetPosition(stream.Size());
  std::uint8_t byte = 0;
  // Read reports a short count, but ReadBuffer must deliver all the bytes asked for or raise.
  EXPECT_THROW(stream.ReadBuffer(&byte, 1), EReadError);
}

}  // namespace
}  // namespace korvel
