/*
 * Keeps rows in memory behind the data set interface and lets tests look inside the cursor and the
 * window. Reading goes from a row's image through GetRecord into a window buffer, where
 * GetFieldData finds the slot by field number; writing changes only the active buffer until
 * InternalPost copies it back into a row. BLOB content bypasses the buffers: the stream class
 * hands it to WriteBlob, which collects it in a map that a post merges into the row and a cancel
 * empties. Rows are found again by id, because inserts and deletes shift their indexes.
 */
#pragma once

// A data set over a std::vector of rows, for the framework's tests: the
// smallest honest cursor (a position from -1, before the first row, to the
// row count, after the last) with rows in vector order, bookmarks that are
// row ids, and BLOBs kept beside each row.
//
// Record buffer: for each column a has-value byte and the native value, then
// the calculated-field area, then the record information (int32 record
// number, one byte bookmark flag, three spare), then the 4-byte bookmark.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/data_set.h"
#include "framework/data_source_link.h"
#include "framework/db_errors.h"
#include "framework/streams.h"

namespace korvel::testing_framework {

// size sets the slot width for text and byte types; NativeSize ignores it elsewhere, though it
// still reaches the field definition.
struct TColumn {
  std::string name;
  TFieldType type;
  int size = 0;
  bool required = false;
};

// image must hold at least the data set's RecordSize() bytes, since GetRecord copies that many;
// calculated fields aren't part of it. blobs is keyed by field number, which starts at 1.
struct TVectorRow {
  std::int32_t id = 0;
  std::vector<std::uint8_t> image;
  std::map<int, std::string> blobs;
};

inline int NativeSize(const TColumn& column) {
  switch (column.type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return column.size + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
      return 8;
    case ftBCD: return static_cast<int>(kBcdSize);
    case ftBytes:
    case ftVarBytes:
      return column.size;
    default: return 4;  // BLOB slot
  }
}

class TVectorDataSet : public TDataSet {
 public:
  TVectorDataSet(TComponent* owner, std::vector<TColumn> columns) : TDataSet(owner), columns_(std::move(columns)) {
    int offset = 0;
    // Each column starts with its has-value byte. For an ftString of size 10 followed by an
    // ftInteger the offsets are 0 and 12, and the record size is 12 + 5 = 17.
    for (const TColumn& column : columns_) {
      offsets_.push_back(offset);
      offset += 1 + NativeSize(column);
    }
    recordSize_ = offset;
  }
  ~TVectorDataSet() override { Close(); }

  // --- what the tests look at ---
  std::vector<TVectorRow> rows;
  int Position() const { return pos_; }
  int RecordSize() const { return recordSize_; }
  int WindowCount() const { return WindowRecordCount(); }
  int WindowActive() const { return ActiveRecord(); }
  // Taken from the buffer, not from rows, so it tells what the window holds even after rows has
  // changed.
  std::int32_t WindowId(int index) const { return LoadNative<std::int32_t>(Buffer(index) + BookmarkOffset()); }
  const std::uint8_t* WindowImage(int index) const { return Buffer(index); }
  int Offset(int column) const { return offsets_[static_cast<std::size_t>(column)]; }
  void DoResync(unsigned mode) { Resync(mode); }
  void SetReadOnlyData(bool readOnly) { readOnly_ = readOnly; }
  std::int32_t NextId() const { return nextId_; }

  int GetRecNo() const override {
    // While calculated fields are worked out, the record in question is in the calc buffer, which
    // need not be the active one.
    TRecordBuffer buffer = State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (buffer == nullptr || IsEmpty()) return 0;
    return LoadNative<std::int32_t>(buffer + InfoOffset());
  }

  void SetRecNo(int recNo) override {
    CheckBrowseMode();
    if (recNo < 1 || recNo > static_cast<int>(rows.size())) return;
    DoBeforeScroll();
    pos_ = recNo - 1;
    Resync(rmCenter);
    DoAfterScroll();
  }

  int GetRecordCount() const override { return static_cast<int>(rows.size()); }
  bool GetCanModify() const override { return !readOnly_; }

  bool BookmarkValid(const TBookmark& bookmark) override {
    return bookmark.size() == 4 && IndexOfId(LoadNative<std::int32_t>(bookmark.data())) >= 0;
  }

  int CompareBookmarks(const TBookmark& first, const TBookmark& second) override {
    if (first.empty() || second.empty()) return TDataSet::CompareBookmarks(first, second);
    // Order is by place in rows, not by id: a row with id 7 inserted ahead of id 3 compares as
    // smaller. An id that is gone gives -1 and sorts before the rows still there.
    int a = IndexOfId(LoadNative<std::int32_t>(first.data()));
    int b = IndexOfId(LoadNative<std::int32_t>(second.data()));
    return a < b ? -1 : (a > b ? 1 : 0);
  }

  bool GetFieldData(TField* field, void* buffer) override {
    TRecordBuffer record = ActiveRecordBuffer();
    if (record == nullptr) return false;
    const std::uint8_t* slot = SlotOf(field, record);
    if (slot[0] == 0) return false;
    if (buffer != nullptr && field->DataSize() > 0) {
      std::memcpy(buffer, slot + 1, static_cast<std::size_t>(field->DataSize()));
    }
    return true;
  }

  void SetFieldData(TField* field, const void* buffer) override {
    TDataSetState state = State();
    if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert &&
        state != TDataSetState::dsCalcFields) {
      DatabaseError(kNotEditingMessage, this);
    }
    bool dataField = field->FieldKind() == TFieldKind::fkData;
    if (dataField) {
      // Data fields are off limits during calculation; that state may write only fields of other
      // kinds, and into the calc buffer.
      if (state == TDataSetState::dsCalcFields) DatabaseError(kNotEditingMessage, this);
      if (field->ReadOnly()) DatabaseErrorFmt(kFieldReadOnlyMessage, {field->DisplayName()}, this);
      // Must come before the slot changes: an exception from Validate then leaves the old value in
      // place.
      field->Validate(buffer);
    }
    TRecordBuffer record = state == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
    std::uint8_t* slot = SlotOf(field, record);
    slot[0] = buffer != nullptr ? 1 : 0;
    if (field->DataSize() > 0) {
      if (buffer != nullptr) {
        std::memcpy(slot + 1, buffer, static_cast<std::size_t>(field->DataSize()));
      } else {
        std::memset(slot + 1, 0, static_cast<std::size_t>(field->DataSize()));
      }
    }
    // No event during calculation: GetRecord triggers it while loading a row, and that is not an
    // edit.
    if (state != TDataSetState::dsCalcFields) DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(field));
  }

  std::int64_t GetBlobFieldData(int fieldNo, std::vector<std::uint8_t>& buffer) override {
    std::string value = CurrentBlob(fieldNo);
    buffer.assign(value.begin(), value.end());
    return static_cast<std::int64_t>(value.size());
  }

  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

  // The BLOB of the active record as an edit would see it.
  std::string CurrentBlob(int fieldNo) const {
    TDataSetState state = State();
    // A pending edit wins over the stored row, even if the pending value is empty.
    if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert) {
      auto it = editBlobs_.find(fieldNo);
      if (it != editBlobs_.end()) return it->second;
    }
    // A record being inserted has no row yet, and the bookmark in its buffer may name a
    // neighbour's row.
    if (IsEmpty() || state == TDataSetState::dsInsert) return "";
    // Goes by the id in the active buffer, since pos_ can stand on another row after the window
    // was filled.
    int index = IndexOfId(WindowId(ActiveRecord()));
    if (index < 0) return "";
    auto it = rows[static_cast<std::size_t>(index)].blobs.find(fieldNo);
    return it == rows[static_cast<std::size_t>(index)].blobs.end() ? "" : it->second;
  }

  // Holds the content back in editBlobs_, so a cancel has only to drop the map. The slot flag in
  // the active buffer changes at once, so a record must be under edit.
  void WriteBlob(int fieldNo, const std::string& value, bool hasValue) {
    editBlobs_[fieldNo] = value;
    TField* field = Fields().FieldByNumber(fieldNo);
    SlotOf(field, ActiveBuffer())[0] = hasValue ? 1 : 0;
    DataEvent(TDataEvent::deFieldChange, reinterpret_cast<std::intptr_t>(field));
  }

  int IndexOfId(std::int32_t id) const {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

 protected:
  // The parentheses zero the buffer. Its size depends on CalcFieldsSize(), and the info and
  // bookmark lie behind that area, so a buffer doesn't fit any more once the size of the
  // calculated fields changes.
  TRecordBuffer AllocRecordBuffer() override { return new std::uint8_t[static_cast<std::size_t>(TotalSize())](); }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }

  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override {
    (void)doCheck;
    int n = static_cast<int>(rows.size());
    // Rows may have gone under the cursor: it stays within the cracks.
    pos_ = std::clamp(pos_, -1, n);
    switch (mode) {
      case TGetMode::gmCurrent:
        if (pos_ < 0) return TGetResult::grBOF;
        if (pos_ >= n) return TGetResult::grEOF;
        break;
      case TGetMode::gmNext:
        // From -1 the first step lands on row 0; in an empty set it reaches n at once and answers
        // grEOF. At either end the buffer stays untouched.
        if (pos_ < n) ++pos_;
        if (pos_ >= n) {
          pos_ = n;
          return TGetResult::grEOF;
        }
        break;
      case TGetMode::gmPrior:
        if (pos_ >= 0) --pos_;
        if (pos_ < 0) {
          pos_ = -1;
          return TGetResult::grBOF;
        }
        break;
    }
    const TVectorRow& row = rows[static_cast<std::size_t>(pos_)];
    std::memcpy(buffer, row.image.data(), static_cast<std::size_t>(recordSize_));
    StoreNative<std::int32_t>(buffer + InfoOffset(), pos_ + 1);
    buffer[InfoOffset() + 4] = static_cast<std::uint8_t>(TBookmarkFlag::bfCurrent);
    StoreNative<std::int32_t>(buffer + BookmarkOffset(), row.id);
    GetCalcFields(buffer);
    return TGetResult::grOK;
  }

  int GetRecordSize() const override { return recordSize_; }
  void GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const override {
    data.assign(buffer + BookmarkOffset(), buffer + BookmarkOffset() + 4);
  }
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) override {
    if (data.size() == 4) std::memcpy(buffer + BookmarkOffset(), data.data(), 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override {
    return static_cast<TBookmarkFlag>(buffer[InfoOffset() + 4]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[InfoOffset() + 4] = static_cast<std::uint8_t>(flag);
  }

  void InternalOpen() override {
    open_ = true;
    pos_ = -1;
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
  }
  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
    editBlobs_.clear();
  }
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      TFieldDef* def = FieldDefs().Add(columns_[i].name, columns_[i].type, columns_[i].size, columns_[i].required);
      // SlotOf turns the number back into a column index by subtracting 1; 0 or less marks a field
      // outside the columns.
      def->SetFieldNo(static_cast<int>(i) + 1);
    }
  }
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int>(rows.size()); }
  void InternalGotoBookmark(const TBookmark& bookmark) override {
    int index = bookmark.size() == 4 ? IndexOfId(LoadNative<std::int32_t>(bookmark.data())) : -1;
    if (index < 0) DatabaseError(kRecordNotFoundMessage, this);
    pos_ = index;
  }
  void InternalSetToRecord(TRecordBuffer buffer) override {
    TBookmark bookmark;
    GetBookmarkData(buffer, bookmark);
    InternalGotoBookmark(bookmark);
  }
  void InternalInitRecord(TRecordBuffer buffer) override {
    // Zero has-value bytes make every column null. The bookmark bytes are left alone, as
    // InternalPost may need them to place an insert.
    std::memset(buffer, 0, static_cast<std::size_t>(recordSize_));
  }
  void InternalEdit() override {
    if (IndexOfId(WindowId(ActiveRecord())) < 0) DatabaseError(kRecordNotFoundMessage, this);
    editBlobs_.clear();
  }
  void InternalInsert() override { editBlobs_.clear(); }
  void InternalCancel() override { editBlobs_.clear(); }
  void InternalPost() override {
    TDataSet::InternalPost();
    TRecordBuffer buffer = ActiveBuffer();
    if (State() == TDataSetState::dsEdit) {
      int index = IndexOfId(WindowId(ActiveRecord()));
      if (index < 0) DatabaseError(kRecordNotFoundMessage, this);
      TVectorRow& row = rows[static_cast<std::size_t>(index)];
      row.image.assign(buffer, buffer + recordSize_);
      // Only BLOBs touched in this edit are replaced; the row keeps the others.
      for (auto& [fieldNo, value] : editBlobs_) row.blobs[fieldNo] = value;
      pos_ = index;
    } else {
      // A new row goes to the end unless the flag says otherwise: bfBOF puts it first, bfInserted
      // puts it ahead of the row whose id is in the bookmark bytes, or at the end if that row is
      // gone.
      int index = static_cast<int>(rows.size());
      TBookmarkFlag flag = GetBookmarkFlag(buffer);
      if (flag == TBookmarkFlag::bfBOF) {
        index = 0;
      } else if (flag == TBookmarkFlag::bfInserted) {
        int at = IndexOfId(LoadNative<std::int32_t>(buffer + BookmarkOffset()));
        if (at >= 0) index = at;
      }
      TVectorRow row;
      // Ids from this counter are handed out once, so the bookmark of a deleted row doesn't come
      // to mean a newer one.
      row.id = nextId_++;
      row.image.assign(buffer, buffer + recordSize_);
      row.blobs = editBlobs_;
      rows.insert(rows.begin() + index, std::move(row));
      pos_ = index;
    }
    editBlobs_.clear();
  }
  void InternalDelete() override {
    int index = IndexOfId(WindowId(ActiveRecord()));
    if (index < 0) DatabaseError(kRecordNotFoundMessage, this);
    rows.erase(rows.begin() + index);
    // Leaves the cursor on the row that moved up, or after the last: deleting index 2 of 3 gives
    // position 2 with 2 rows left.
    pos_ = index;
    editBlobs_.clear();
  }
  void InternalRefresh() override {}
  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
  }

 private:
  // With 17 bytes of data and no calculated fields, the info starts at 17, the bookmark at 25, and
  // the buffer is 29 bytes long.
  int InfoOffset() const { return recordSize_ + CalcFieldsSize(); }
  int BookmarkOffset() const { return InfoOffset() + 8; }
  int TotalSize() const { return BookmarkOffset() + 4; }

  TRecordBuffer ActiveRecordBuffer() const {
    // Edit and insert skip the IsEmpty() test, since an insert into an empty set has a buffer to
    // read. States not listed give no buffer, which makes GetFieldData report null.
    switch (State()) {
      case TDataSetState::dsCalcFields: return CalcBuffer();
      case TDataSetState::dsEdit:
      case TDataSetState::dsInsert:
        return ActiveBuffer();
      case TDataSetState::dsBrowse:
      case TDataSetState::dsBlockRead:
        return IsEmpty() ? nullptr : ActiveBuffer();
      default: return nullptr;
    }
  }

  std::uint8_t* SlotOf(TField* field, TRecordBuffer record) const {
    if (field->FieldNo() > 0) return record + offsets_[static_cast<std::size_t>(field->FieldNo() - 1)];
    return record + recordSize_ + field->Offset();
  }

  std::vector<TColumn> columns_;
  std::vector<int> offsets_;
  int recordSize_ = 0;
  int pos_ = -1;
  bool open_ = false;
  bool readOnly_ = false;
  std::int32_t nextId_ = 1;
  std::map<int, std::string> editBlobs_;
};

// A BLOB stream over the active record's BLOB of one field: reads see the
// edit's value, writes replace it (a write stream starts empty).
class TVectorBlobStream : public TStream {
 public:
  TVectorBlobStream(TVectorDataSet& dataSet, TField* field, TBlobStreamMode mode)
      : dataSet_(dataSet), fieldNo_(field->FieldNo()) {
    // Works on a private copy taken now, so later changes made elsewhere don't show in this
    // stream.
    data_ = dataSet.CurrentBlob(fieldNo_);
    if (mode != TBlobStreamMode::bmRead) {
      TDataSetState state = dataSet.State();
      if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert) {
        DatabaseError(kNotEditingMessage, &dataSet);
      }
      writable_ = true;
      if (mode == TBlobStreamMode::bmWrite) {
        data_.clear();
        // The field is null from this moment; the first Write with bytes sets the flag again.
        dataSet_.WriteBlob(fieldNo_, data_, false);
      }
    }
  }
  [[nodiscard]] std::int64_t Read(void* buffer, std::int64_t count) override {
    // With 9 bytes and the position at 6, asking for 10 gives 3; at or past the end it gives 0.
    std::int64_t n = std::clamp<std::int64_t>(static_cast<std::int64_t>(data_.size()) - position_, 0, count);
    std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
  }
  [[nodiscard]] std::int64_t Write(const void* buffer, std::int64_t count) override {
    if (!writable_) return 0;
    if (count <= 0) return 0;
    // After a seek past the end the gap fills with zeros: size 3, position 5 and 2 bytes give size
    // 7.
    if (data_.size() < static_cast<std::size_t>(position_ + count)) data_.resize(static_cast<std::size_t>(position_ + count));
    std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
    position_ += count;
    dataSet_.WriteBlob(fieldNo_, data_, true);
    return count;
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                        : origin == TSeekOrigin::soCurrent ? position_
                                                           : static_cast<std::int64_t>(data_.size());
    if (base + offset < 0) throw EStreamError("Invalid stream position");
    position_ = base + offset;
    return position_;
  }
  void SetSize(std::int64_t size) override {
    if (!writable_) throw EStreamError("Stream size cannot be changed");
    data_.resize(static_cast<std::size_t>(size));
    // Size 0 makes the field null.
    dataSet_.WriteBlob(fieldNo_, data_, size > 0);
  }

 private:
  // Not owned: the data set must outlive the stream.
  TVectorDataSet& dataSet_;
  int fieldNo_;
  std::string data_;
  std::int64_t position_ = 0;
  bool writable_ = false;
};

// Defined down here because it needs the complete stream class; inline because the header may go
// into several sources.
inline std::unique_ptr<TStream> TVectorDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  return std::make_unique<TVectorBlobStream>(*this, field, mode);
}

// A data link that asks for a window of its own size.
class TWindowLink : public TDataLink {
 public:
  int changes = 0;

 protected:
  void DataSetChanged() override { ++changes; }
};

}  // namespace korvel::testing_framework
