// A data set that shows exactly one record from one shared buffer, as the
// trigger record of the component layer does: every window slot answers the
// same buffer, and reads only move a position counter.

#include <gtest/gtest.h>

#include <cstring>

#include "framework/data_set.h"
#include "framework/db_errors.h"

namespace korvel {
namespace {

// Every buffer of the window is the caller's record_, laid out per field as a has-value byte and
// four native bytes. Because reads go straight to that memory, GetRecord copies nothing and
// position_ only decides what the base class is told about the ends. The caller owns the record
// and must keep it alive longer than the data set.
class TOneRecordDataSet : public TDataSet {
 public:
  explicit TOneRecordDataSet(std::uint8_t* record) : TDataSet(nullptr), record_(record) {}
  // Closes while this class's overrides still exist; from the base destructor a call to
  // InternalClose would no longer reach them.
  ~TOneRecordDataSet() override { Close(); }

  bool GetFieldData(TField* field, void* buffer) override {
    // Field numbers start at 1, so field 1 lies at byte 0 and a second one would lie at byte 5.
    std::uint8_t* slot = record_ + (field->FieldNo() - 1) * 5;
    if (slot[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, slot + 1, 4);
    return true;
  }
  // Writes only while editing; other states leave the record alone.
  void SetFieldData(TField* field, const void* buffer) override {
    if (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert) return;
    std::uint8_t* slot = record_ + (field->FieldNo() - 1) * 5;
    slot[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(slot + 1, buffer, 4);
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(field));
  }

 protected:
  TRecordBuffer AllocRecordBuffer() override { return record_; }
  // The memory belongs to the caller, so only the pointer is cleared.
  void FreeRecordBuffer(TRecordBuffer& buffer) override { buffer = nullptr; }
  TGetResult GetRecord(TRecordBuffer, TGetMode mode, bool) override {
    switch (mode) {
      case TGetMode::gmCurrent:
        return position_ == 1 ? TGetResult::grOK : (position_ > 1 ? TGetResult::grEOF : TGetResult::grBOF);
      case TGetMode::gmNext:
        // position_ is 0 before the record, 1 on it and 2 after it: from 0 the first gmNext gives
        // 1 and grOK, the second gives 2 and grEOF.
        ++position_;
        return position_ < 2 ? TGetResult::grOK : TGetResult::grEOF;
      case TGetMode::gmPrior:
        --position_;
        return position_ < 1 ? TGetResult::grBOF : TGetResult::grOK;
    }
    return TGetResult::grError;
  }
  int GetRecordCount() const override { return 1; }
  void InternalOpen() override {
    open_ = true;
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    position_ = 0;
  }
  void InternalClose() override {
    // Fields are unbound before they are destroyed, the reverse of the open.
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
  }
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    FieldDefs().Add("Value", ftInteger)->SetFieldNo(1);
  }
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalGotoBookmark(const TBookmark&) override {}
  void InternalSetToRecord(TRecordBuffer) override {}
  // Zeroing the buffer here would wipe the one shared record.
  void InternalInitRecord(TRecordBuffer) override {}
  void InternalDelete() override {}
  void InternalPost() override {}

 private:
  std::uint8_t* record_;
  int position_ = 0;
  bool open_ = false;
};

TEST(SingleRecordDataSet, ShowsOneRecordAndIgnoresBrowseWrites) {
  std::uint8_t record[5] = {1, 0, 0, 0, 0};
  StoreNative<std::int32_t>(record + 1, 77);
  TOneRecordDataSet dataSet(record);
  dataSet.Open();
  dataSet.CheckInvariants();
  EXPECT_EQ(dataSet.RecordCount(), 1);
  dataSet.First();
  EXPECT_FALSE(dataSet.Eof());
  EXPECT_EQ(dataSet.FieldByName("Value")->AsInteger(), 77);
  dataSet.Next();
  EXPECT_TRUE(dataSet.Eof());
  dataSet.CheckInvariants();
  // Still in browse state, so SetFieldData returns without raising and 77 stays.
  dataSet.FieldByName("Value")->SetAsInteger(5);
  EXPECT_EQ(LoadNative<std::int32_t>(record + 1), 77);
  dataSet.Edit();
  dataSet.FieldByName("Value")->SetAsInteger(5);
  EXPECT_EQ(LoadNative<std::int32_t>(record + 1), 5);  // straight into the shared buffer
  EXPECT_TRUE(dataSet.Modified());
  dataSet.Cancel();
  dataSet.CheckInvariants();
}

}  // namespace
}  // namespace korvel
