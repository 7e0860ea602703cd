// A cursor through the server behaves as a local one: random scripts of
// cursor operations run on a local table and, through a server on
// loopback, on a table made the same way; every step's outcome (result
// codes, records, bookmarks, errors) and the cursor state after it must be
// equal. The seeds are fixed; a failure names the seed and the step.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "cursor/blocks/record_blocks.h"
#include "cursor/keys/index_key_builder.h"
#include "server/tests/differential_support.h"
#include "server/tests/remote_cursor_fixture.h"

namespace korvel::wire {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TCursorStateReply. Only the bookmark's length is printed: two states that differ just in
// bookmark bytes fail the comparison yet print the same text.
void PrintTo(const TCursorStateReply& s, std::ostream* os) {
  *os << "{logical " << s.Logical << " physical " << s.Physical << " visible " << s.Visible
      << " slots " << s.Slots << " autoinc " << s.LastAutoInc << " count " << s.RecordCount
      << " bof " << s.Bof << " eof " << s.Eof << " bookmark " << s.Bookmark.size() << "b}";
}
}  // namespace korvel::wire

namespace korvel {
namespace {

using testing::RemoteCursorFixture;
using Bytes = std::vector<std::uint8_t>;

class RemoteCursorThreads : public RemoteCursorFixture {};

using testing::Outcome;

std::string Hex(const std::uint8_t* data, std::size_t size) { return testing::HexText(data, size); }
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// A result, then what rest() reads after it was had (rest runs later).
template <class T, class F>
std::string Then(T value, F rest) {
  // C++ leaves the order of argument evaluation open, so a plain Hex(x) argument could be rendered
  // before the read had filled x. Taking a callable puts the rendering after the value is known.
  return std::to_string(value) + " " + rest();
}

// Renders "result/count", then the hex of just the entries that were read. The local arrays are
// larger than that and their tail must not count. The min() keeps the text inside a vector shorter
// than its count claims, which then shows up as a difference and not as a read past the end.
std::string BlockText(const TBlockRead& read, const Bytes& records, const Bytes& bookmarks,
                      std::size_t recordSize, std::size_t markSize) {
  const auto n = static_cast<std::size_t>(read.Count);
  return std::to_string(read.Result) + "/" + std::to_string(read.Count) + " " +
         Hex(records.data(), std::min(records.size(), n * recordSize)) + " " +
         Hex(bookmarks.data(), std::min(bookmarks.size(), n * markSize));
}

// "Bob" and "bob" differ only in case, which gives the either-case locate something to tell apart.
// The draws use pick(7) here and pick(3) for the index names, so a change in either array's length
// needs those calls changed too.
const char* const kNames[] = {"ann", "Bob", "bob", "carl", "dora", "Eve", "zed"};
const char* const kIndexNames[] = {"", "Name", "NameCode"};

// Each step draws its operation and arguments once, runs them on the local cursor and then on the
// remote one, and compares the two outcome texts. Arguments that depend on the table, such as key
// layout, record counts and bookmarks, are taken from the local cursor before either side moves.
void RunScript(TDataCursor& local, TRemoteCursor& remote,
               std::uint32_t seed, int steps) {
  std::mt19937 random(seed);
  // Gives 0 to n-1, so pick(4) yields 0, 1, 2 or 3. n must be above zero, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  const std::size_t size = local.RecordSize();
  // All later buffers, the remote side's included, are sized from the local record size.
  ASSERT_EQ(remote.RecordSize(), size);
  Bytes lastMarks;  // the bookmarks of the last block read (local side)
  std::int32_t lastCount = 0;
  Bytes savedMark;
  for (int step = 0; step < steps; ++step) {
    // Three of the 24 values lead to the block reads, so they come up about one step in eight; 23
    // has no case of its own and falls to the default, the locate.
    const int op = pick(24);
    std::string a;
    std::string b;
    auto randomRow = [&] {
      // The small ranges (ids 1 to 40, seven names, "a" to "c") make repeated values and hits on
      // existing rows frequent.
      return RemoteCursorFixture::Row(local, 1 + pick(40), kNames[pick(7)], std::string(1, 'a' + pick(3)));
    };
    // Builds the key for the index active on the local cursor at this moment, so it has to be
    // called within the step that uses it. The key is built in a full-size buffer and then cut to
    // the current key length; both cursors get the same bytes. Field numbers start at 1.
    auto key = [&](const Bytes& row) {
      Bytes k(kKeyBufferSize, 0);
      std::vector<FieldDescriptor> fields;
      for (std::int32_t f = 1; f <= local.GetTableFieldCount(); ++f) fields.push_back(local.TableFieldDefByNumber(f));
      BuildIndexKey(local.KeyLayout(), fields, std::span<const std::uint8_t>(row.data(), size), k);
      k.resize(local.KeyLength());
      return k;
    };
    switch (op) {
      case 0:
        a = Outcome([&] { local.SetToBegin(); return std::string("ok"); });
        b = Outcome([&] { remote.SetToBegin(); return std::string("ok"); });
        break;
      case 1:
        a = Outcome([&] { local.SetToEnd(); return std::string("ok"); });
        b = Outcome([&] { remote.SetToEnd(); return std::string("ok"); });
        break;
      case 2:
      case 3: {
        // Both buffers start zeroed, so bytes that a read leaves alone compare equal.
        Bytes x(size), y(size);
        const bool next = op == 2;
        a = Outcome([&] { return Then(next ? local.GetNextRecord(x.data()) : local.GetPriorRecord(x.data()), [&] { return Hex(x); }); });
        b = Outcome([&] { return Then(next ? remote.GetNextRecord(y.data()) : remote.GetPriorRecord(y.data()), [&] { return Hex(y); }); });
        break;
      }
      case 4: {
        // Reaches past both ends on purpose: with 10 visible records pick(13) gives 0 to 12, so n
        // runs from -1 to 11.
        const std::int32_t n = pick(local.VisibleRecordCount() + 3) - 1;
        // The local return value is dropped; where the cursor landed is checked by the state
        // comparison after the switch.
        a = Outcome([&] { (void)local.SetToRecNo(n); return std::string("ok"); });
        b = Outcome([&] { remote.SetToRecNo(n); return std::string("ok"); });
        break;
      }
      case 5: {
        const char* name = kIndexNames[pick(3)];
        a = Outcome([&] { local.SetIndexName(name); return std::string("ok"); });
        b = Outcome([&] { remote.SetIndexName(name); return std::string("ok"); });
        // Bookmarks gathered under the former index are not carried over: a zero count makes the
        // refresh step skip itself, and an empty saved mark makes the bookmark step take a new
        // one.
        lastCount = 0;
        savedMark.clear();
        break;
      }
      case 6: {
        const Bytes row = randomRow();
        const Bytes k = key(row);
        const bool nearest = pick(2) == 0;
        // Searches on a leading part of the key as well as the whole: with two key fields this is
        // 1 or 2.
        const auto fields = static_cast<std::int16_t>(1 + pick(local.KeyFieldCount()));
        Bytes x(size), y(size);
        a = Outcome([&] { return Then(local.FindKey(true, k.data(), x.data(), 0, nearest, fields), [&] { return Hex(x); }); });
        b = Outcome([&] { return Then(remote.FindKey(k, 0, nearest, fields, y.data()), [&] { return Hex(y); }); });
        break;
      }
      case 7: {
        // The two rows are drawn independently and not sorted, so the range may be empty or have
        // its start above its end; both sides must treat that alike.
        const Bytes r1 = randomRow();
        const Bytes r2 = randomRow();
        const Bytes k1 = key(r1);
        const Bytes k2 = key(r2);
        const std::int32_t n = local.KeyFieldCount();
        a = Outcome([&] { local.SetKeyRange(true, k1.data(), n, k2.data(), n); return std::string("ok"); });
        b = Outcome([&] { remote.SetKeyRange(k1, n, k2, n); return std::string("ok"); });
        break;
      }
      case 8:
        a = Outcome([&] { local.CancelKeyRange(); return std::string("ok"); });
        b = Outcome([&] { remote.CancelKeyRange(); return std::string("ok"); });
        break;
      case 9: {
        // Half the time, or when no mark of the right size is held, this step only saves the
        // current bookmark. Neither cursor has moved, so it skips the comparison.
        if (pick(2) == 0 || savedMark.size() != static_cast<std::size_t>(local.GetBookmarkSize())) {
          savedMark = RemoteCursorFixture::LocalState(local).Bookmark;
          continue;
        }
        // The mark may be many steps old and its record changed or deleted since; the result code
        // for that is part of the comparison.
        const bool exact = pick(2) == 0;
        a = Outcome([&] { return std::to_string(local.SetToBookmark(savedMark.data(), exact, false)); });
        b = Outcome([&] { return std::to_string(remote.SetToBookmark(savedMark, exact, false)); });
        break;
      }
      case 10: {
        Bytes x(size), y(size);
        a = Outcome([&] { return Then(local.GetCurRecord(x.data(), false), [&] { return Hex(x); }); });
        b = Outcome([&] { return Then(remote.GetCurRecord(y.data(), false), [&] { return Hex(y); }); });
        break;
      }
      case 11: {
        Bytes x = randomRow();
        // A copy for the remote side, so nothing the local append may write into its buffer
        // reaches the other.
        Bytes y = x;
        a = Outcome([&] { local.AppendRecord(x.data(), true, false, false, false, true); return std::string("ok"); });
        b = Outcome([&] { remote.AppendRecord(y.data(), true); return std::string("ok"); });
        break;
      }
      case 12: {
        // Read with the lock, change the name, write it back.
        const std::string name = kNames[pick(7)];
        // The read and the write are passed in because the two cursor classes take different
        // arguments. The field itself is set through the local cursor on both sides, which works
        // on the record buffer alone.
        auto edit = [&](auto& cursor, auto read, auto write) {
          Bytes x(size);
          const ErrorCode code = read(x.data());
          if (code != KORVEL_NONE) return "read " + std::to_string(code);
          std::vector<char> text(64, 0);
          std::memcpy(text.data(), name.data(), name.size());
          local.SetFieldValue(2, x.data(), false, false, text.data());
          (void)cursor;
          write(x.data());
          return std::string("ok");
        };
        // The lock read checks the image the caller read before.
        a = Outcome([&] {
          return edit(local, [&](std::uint8_t* r) { (void)local.GetCurRecord(r, false); return local.GetCurRecord(r, true); },
                      [&](std::uint8_t* r) { local.ModifyRecord(r, true, false, true); });
        });
        // A failed edit may leave the record locked or half edited, which would colour later
        // steps. The cancel may itself fail when there is nothing to cancel, and that is ignored.
        // The remote side does the same below, before the states are compared.
        if (a != "ok") {
          try { local.CancelRecord(); } catch (...) {}
        }
        b = Outcome([&] {
          return edit(remote, [&](std::uint8_t* r) { (void)remote.GetCurRecord(r, false); return remote.GetCurRecord(r, true); },
                      [&](std::uint8_t* r) { remote.ModifyRecord(r, true, true); });
        });
        if (b != "ok") {
          try { remote.CancelRecord(); } catch (...) {}
        }
        break;
      }
      case 13: {
        Bytes x(size), y(size);
        // Without a resync the next step goes from the deleted record's place.
        const bool resync = pick(2) == 0;
        a = Outcome([&] {
          // The record image just read is what the delete is given. With no readable record
          // nothing is deleted and the read's code becomes the outcome.
          const ErrorCode code = local.GetCurRecord(x.data(), false);
          if (code != KORVEL_NONE) return "read " + std::to_string(code);
          local.DeleteRecord(x.data(), resync);
          return std::string("ok");
        });
        b = Outcome([&] {
          const ErrorCode code = remote.GetCurRecord(y.data(), false);
          if (code != KORVEL_NONE) return "read " + std::to_string(code);
          remote.DeleteRecord(y.data(), resync);
          return std::string("ok");
        });
        break;
      }
      case 14: {
        // No track is kept of what is held, so a second lock or an unlock without a lock also
        // occurs and must end the same on both sides.
        const bool lock = pick(2) == 0;
        a = Outcome([&] { lock ? local.LockTable() : local.UnlockTable(); return std::string("ok"); });
        b = Outcome([&] { lock ? remote.LockTable() : remote.UnlockTable(); return std::string("ok"); });
        break;
      }
      case 15: {
        const std::int32_t n = 1 + pick(4);
        const bool lock = pick(2) == 0;
        a = Outcome([&] { return std::to_string(lock ? local.LockSemaphore(n) : local.UnlockSemaphore(n)); });
        b = Outcome([&] { return std::to_string(lock ? remote.LockSemaphore(n) : remote.UnlockSemaphore(n)); });
        break;
      }
      case 16:
      case 17:
      case 18: {
        // A block read of a random kind and size.
        const int kind = pick(6);
        // 0 to 11, so empty blocks are asked for too. All the arguments are drawn whichever kind
        // of read uses them.
        const std::int32_t count = pick(12);
        const std::int32_t recNo = pick(local.VisibleRecordCount() + 2);
        const std::int32_t offset = pick(3);
        const bool back = pick(2) == 0;
        const std::size_t markSize = static_cast<std::size_t>(local.GetBookmarkSize());
        // Taken before the local read moves the cursor, so that both sides start from the same
        // mark.
        Bytes mark = RemoteCursorFixture::LocalState(local).Bookmark;
        // The local calls fill arrays the caller provides; the extra byte keeps them non-empty for
        // a count of 0. The remote calls are handed empty vectors instead.
        Bytes lr(size * static_cast<std::size_t>(count) + 1), lb(markSize * static_cast<std::size_t>(count) + 1);
        Bytes rr, rb;
        TRecordBlocks blocks(local);
        a = Outcome([&] {
          TBlockRead read;
          switch (kind) {
            case 0: read = blocks.ReadFirst(count, lr.data(), lb.data()); break;
            case 1: read = blocks.ReadNext(count, lr.data(), lb.data()); break;
            case 2: read = blocks.ReadPrior(count, lr.data(), lb.data()); break;
            case 3: read = blocks.ReadLast(count, lr.data(), lb.data()); break;
            case 4: read = blocks.ReadAbsolute(recNo, count, lr.data(), lb.data()); break;
            default: read = blocks.ReadBookmark(offset, mark.data(), back, count, lr.data(), lb.data()); break;
          }
          blocks.CheckBlock(read, count, lr.data(), lb.data());
          // Keeps only the entries really read, for the refresh step. If the read throws, the
          // previous block's marks and count stay in place together.
          lastMarks.assign(lb.begin(), lb.begin() + static_cast<std::ptrdiff_t>(markSize * static_cast<std::size_t>(read.Count)));
          lastCount = read.Count;
          return BlockText(read, lr, lb, size, markSize);
        });
        b = Outcome([&] {
          TBlockRead read;
          switch (kind) {
            case 0: read = remote.ReadFirstRecordBlock(count, rr, rb); break;
            case 1: read = remote.ReadNextRecordBlock(count, rr, rb); break;
            case 2: read = remote.ReadPriorRecordBlock(count, rr, rb); break;
            case 3: read = remote.ReadLastRecordBlock(count, rr, rb); break;
            case 4: read = remote.ReadAbsoluteRecordBlock(recNo, count, rr, rb); break;
            default: read = remote.ReadBookmarkRecordBlock(offset, mark, back, count, rr, rb); break;
          }
          return BlockText(read, rr, rb, size, markSize);
        });
        break;
      }
      case 19: {
        // The last block's records read again by their bookmarks.
        const std::size_t markSize = static_cast<std::size_t>(local.GetBookmarkSize());
        if (lastCount == 0 || lastMarks.size() != markSize * static_cast<std::size_t>(lastCount)) continue;
        // Refresh works on copies of the bookmarks, and these are compared afterwards along with
        // the records. Rows changed or deleted since the block was read are part of the test.
        Bytes lr(size * static_cast<std::size_t>(lastCount)), lb = lastMarks;
        Bytes rr = lr, rb = lastMarks;
        a = Outcome([&] { TRecordBlocks(local).Refresh(lastCount, lr.data(), lb.data()); return Hex(lr) + Hex(lb); });
        b = Outcome([&] { remote.RefreshRecordBlock(lastCount, rr, rb); return Hex(rr) + Hex(rb); });
        break;
      }
      case 20: {
        const auto values = RemoteCursorFixture::Values(local, 1 + pick(40), kNames[pick(7)], "q");
        Bytes x(size), y(size);
        // One initial image is made and copied, so both adds start from identical bytes.
        local.InitRecordBuffer(x.data());
        y = x;
        Bytes lm(static_cast<std::size_t>(local.GetBookmarkSize())), rm;
        // Of the record only the first 5 bytes enter the outcome, but the new bookmark is compared
        // whole.
        a = Outcome([&] { return Then(TRecordBlocks(local).Add(values, lm.data(), x.data()), [&] { return Hex(x.data(), 5) + " " + Hex(lm); }); });
        b = Outcome([&] { return Then(remote.AddRecordBlock(values, rm, y.data()), [&] { return Hex(y.data(), 5) + " " + Hex(rm); }); });
        break;
      }
      case 21: {
        // Update the current record through a block, as last read.
        Bytes x(size), y(size);
        const auto values = RemoteCursorFixture::Values(local, 1 + pick(40), kNames[pick(7)], "u");
        // The mark is fetched ahead of the read. The read's own result is ignored, so the update
        // is also tried when there is no current record.
        const Bytes mark = RemoteCursorFixture::LocalState(local).Bookmark;
        a = Outcome([&] {
          (void)local.GetCurRecord(x.data(), false);
          return Then(TRecordBlocks(local).Update(values, mark.data(), x.data()), [&] { return Hex(x.data(), 5); });
        });
        b = Outcome([&] {
          (void)remote.GetCurRecord(y.data(), false);
          return Then(remote.UpdateRecordBlock(values, mark, y.data()), [&] { return Hex(y.data(), 5); });
        });
        break;
      }
      case 22: {
        // Delete the current record through a block.
        Bytes x(size), y(size);
        const Bytes mark = RemoteCursorFixture::LocalState(local).Bookmark;
        a = Outcome([&] {
          (void)local.GetCurRecord(x.data(), false);
          // A block of one entry, with the record image just read passed along with its bookmark.
          return Then(TRecordBlocks(local).Delete(1, mark.data(), x.data()), [&] { return Hex(x.data(), 5); });
        });
        b = Outcome([&] {
          (void)remote.GetCurRecord(y.data(), false);
          return Then(remote.DeleteRecordBlock(1, mark, y), [&] { return Hex(y.data(), 5); });
        });
        break;
      }
      default: {
        // Locate by name, either case.
        const std::int16_t numbers[] = {2};
        // Only field 2 of this row is searched for; its other values play no part.
        const Bytes row = randomRow();
        const bool anyCase = pick(2) == 0;
        Bytes x(size), y(size);
        a = Outcome([&] { return Then(local.LocateRecord(1, numbers, x.data(), 0, anyCase, row.data()), [&] { return Hex(x); }); });
        b = Outcome([&] { return Then(remote.LocateRecord(numbers, row.data(), anyCase, 0, y.data()), [&] { return Hex(y); }); });
        break;
      }
    }
    // Outcomes are compared before states, so a failure shows first what the operation itself
    // answered. A failed ASSERT leaves only this function.
    ASSERT_EQ(a, b) << "seed " << seed << " step " << step << " op " << op;
    // An error reply carries no state: the client's mirror catches up with
    // the next reply.
    if (a.rfind("error", 0) == 0) continue;
    // Steps that ended in an error never get here, so a difference they cause surfaces at a later
    // step and the step named may not be the one to blame.
    ASSERT_EQ(RemoteCursorFixture::WithoutTime(remote.State()), RemoteCursorFixture::LocalState(local))
        << "seed " << seed << " step " << step << " op " << op << " outcome " << a;
    remote.CheckInvariants();
    local.CheckInvariants();
  }
}

TEST_F(RemoteCursorThreads, RandomScriptsGiveTheSameResultsLocallyAndThroughTheServer) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    // A table per seed, so no script starts from rows another one left.
    const std::string table = "T" + std::to_string(seed);
    CreateTables(table);
    auto local = LocalCursor(table);
    TDataDirectory& directory = RemoteDirectory();
    TRemoteCursor remote(directory);
    remote.Open(table, false, false);
    // The cursors must agree before any operation, or later differences would say nothing about
    // the script.
    ASSERT_EQ(WithoutTime(remote.State()), LocalState(*local));
    // Some rows first, the same on both sides.
    for (std::int32_t id = 1; id <= 12; ++id) {
      // Ids 3, 6, up to 36 leave gaps, so the script's ids of 1 to 40 hit both taken and free
      // values. Twelve rows over seven names repeat some: rows 1 and 8 are both "Bob".
      auto row = Row(*local, id * 3, kNames[id % 7], "s" + std::to_string(id));
      auto copy = row;
      local->AppendRecord(row.data(), true, false, false, false, true);
      remote.AppendRecord(copy.data(), true);
    }
    RunScript(*local, remote, seed, 800);
    // A fatal failure inside RunScript returns only from there; without this check the loop would
    // go on to the next seed.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace korvel
