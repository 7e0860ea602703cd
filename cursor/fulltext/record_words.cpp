// The record forms of the full-text index: the words of every field of
// slot 31, in the index's field order, for insert, modify, delete, verify
// and rebuild. String fields give their value; memo fields give the
// values of their open BLOB buffers (insert, modify, delete) or of the
// BLOB file (verify, rebuild).

#include "cursor/fulltext/record_words.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/blobs/cursor_blobs.h"
#include "cursor/core/data_cursor.h"
#include "cursor/fulltext/text_word_index.h"

namespace korvel {

namespace {

// Turns the indexed fields of a record into calls on a word index that lives for one call. Each
// public form lists the fields of slot 31 first and leaves at once when there are none. String
// texts are read from the record image; memo texts come from modified open buffers, from packed
// bytes saved for an undo, or from a memo opened just for the read. The forms that change the
// index run their steps under one commit or undo. The packed texts must be taken while the buffers
// are still open and modified, since the undo forms have no other source for memos.
struct TTextField {
  std::int16_t Number = 0;  // the table's stored field number
  // Its StoredSize bounds the string read, and its Offset is what ties an open memo buffer to this
  // field.
  FieldDescriptor Field;
  bool Memo = false;
};

std::vector<TTextField> TextFields(const TDataCursor& cursor) {
  std::vector<TTextField> fields;
  if (!cursor.HasTextIndex()) return fields;
  const IndexDescriptor& index = cursor.GetIndexDef(kFullTextSlot);
  for (const std::int16_t number : index.FieldNumbers) {
    // The first zero ends the list: numbers 2, 3, 0 give two fields, and whatever follows the zero
    // is not looked at.
    if (number == 0) break;
    TTextField field;
    field.Number = number;
    field.Field = cursor.GetStoredFieldDef(number);
    field.Memo = field.Field.DataType == field_type::kBlob;
    fields.push_back(std::move(field));
  }
  return fields;
}

// A string field's text; false for NULL.
bool StringValue(const TDataCursor& cursor, const TTextField& field, const std::uint8_t* record,
                 std::string& text) {
  // One byte more than the stored size, all zero, so the buffer starts out as an empty text.
  std::vector<char> value(static_cast<std::size_t>(field.Field.StoredSize) + 1, 0);
  bool isNull = false;
  cursor.GetStoredFieldValue(field.Number, record, isNull, value.data());
  if (isNull) {
    // Callers reuse one string across fields, so a NULL must wipe the previous field's text.
    // Update and Verify go on to use the empty text.
    text.clear();
    return false;
  }
  // The length is bounded by the stored size: "abc" in a field of 10 gives 3 characters, and a
  // value that fills all 10 gives 10.
  text.assign(value.data(), strnlen(value.data(), field.Field.StoredSize));
  return true;
}

// Borrows the bytes without copying, so the view must not outlive the vector or a change to it.
std::string_view Text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The packed memo texts of an undo: a field number (2 bytes), then texts
// of a 4-byte length and their bytes.
void PackNumber(std::vector<std::uint8_t>& packed, std::int16_t number) {
  const auto value = static_cast<std::uint16_t>(number);
  // The position is kept as an index because the resize may move the storage.
  const std::size_t at = packed.size();
  packed.resize(at + 2);
  // Copied bytewise, since the entry can start at an odd position; UnpackNumber reads it back the
  // same way.
  std::memcpy(packed.data() + at, &value, 2);
}

void PackText(std::vector<std::uint8_t>& packed, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::size_t at = packed.size();
  // A text of 3 bytes adds 7: the 4-byte length and the text itself.
  packed.resize(at + 4 + text.size());
  std::memcpy(packed.data() + at, &length, 4);
  // An empty text still writes its length of 0, so the reader stays in step. The copy is skipped
  // because an empty view may hold a null pointer, which memcpy must not get.
  if (!text.empty()) std::memcpy(packed.data() + at + 4, text.data(), text.size());
}

// Reads what PackNumber / PackText wrote at `at`, moving past it; the
// journal wrote the bytes, so a short run is the program's fault.
std::int16_t UnpackNumber(std::span<const std::uint8_t> packed, std::size_t& at) {
  // The subtraction is unsigned and relies on `at` never passing the end; that holds because `at`
  // moves on after a size check has passed.
  if (packed.size() - at < 2) throw std::logic_error("memo texts cut short");
  std::uint16_t value = 0;
  std::memcpy(&value, packed.data() + at, 2);
  at += 2;
  return static_cast<std::int16_t>(value);
}

std::string_view UnpackText(std::span<const std::uint8_t> packed, std::size_t& at) {
  if (packed.size() - at < 4) throw std::logic_error("memo texts cut short");
  std::uint32_t length = 0;
  std::memcpy(&length, packed.data() + at, 4);
  at += 4;
  // Compared with the bytes left instead of adding to `at`, so a huge length cannot wrap around.
  // With 10 bytes left, a length of 12 throws.
  if (length > packed.size() - at) throw std::logic_error("memo texts cut short");
  // The view points into the packed bytes, which must stay alive while it is used.
  const std::string_view text(reinterpret_cast<const char*>(packed.data() + at), length);
  at += length;
  return text;
}

// The modified open buffers of the field. A buffer belongs to the field
// whose reference bytes it stands in for in the record buffer: the cursor's
// and the table's definitions of one field share its offset.
std::vector<TBlobBuffer*> ModifiedBuffers(TCursorBlobList* list, const TTextField& field) {
  // Collects borrowed pointers in list order. An unmodified buffer is left out, so a memo that was
  // merely opened adds no words and loses none.
  std::vector<TBlobBuffer*> out;
  // No list means no memo was opened, which counts as no modified buffers.
  if (list == nullptr) return out;
  for (std::size_t i = 0; i < list->Count(); ++i) {
    TBlobBuffer& buffer = *list->At(i).Buffer;
    if (buffer.Modified() && buffer.Field().DataType == field_type::kBlob &&
        buffer.Field().Offset == field.Field.Offset) {
      out.push_back(&buffer);
    }
  }
  return out;
}

// Runs the record form's steps on one word index: all kept, or all taken
// back when one fails.
template <class Fn>
void AllOrNothing(TTextWordIndex& index, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    index.Undo();
    throw;
  }
  // Stands outside the try, so Undo answers a failed step and not a failed commit.
  index.Commit();
}

}  // namespace

// Both members are references: a list created later through the caller's pointer is seen here, but
// the cursor and that pointer must outlive this object.
TRecordWords::TRecordWords(TDataCursor& cursor, const std::shared_ptr<TCursorBlobs>& blobs)
    : cursor_(cursor), blobs_(blobs) {}

// The image must already carry its slot number in the link and its RecordID, because both are
// passed along with the words. A NULL string adds nothing.
void TRecordWords::Add(const std::uint8_t* record) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return;
  TTextWordIndex index(cursor_);
  const std::int32_t physical = TDataCursor::GetRecordLink(record);
  const std::int32_t id = TDataCursor::GetRecordID(record);
  AllOrNothing(index, [&] {
    std::string text;
    for (const TTextField& field : fields) {
      if (!field.Memo) {
        if (StringValue(cursor_, field, record, text))
          index.AddWords(field.Number, field.Field, physical, id, text);
        continue;
      }
      for (TBlobBuffer* buffer : ModifiedBuffers(blobs_ ? &blobs_->List() : nullptr, field))
        index.AddWords(field.Number, field.Field, physical, id, Text(buffer->Value()));
    }
  });
}

// Walks the same fields and buffers as Add and Update, so the entries match the words those forms
// handle. With the original, field 3 going from "ab" to "abc" takes 2 + 4 + 2 + 4 + 3 = 15 bytes;
// without it, 9.
std::vector<std::uint8_t> TRecordWords::PackedMemoTexts(bool withOriginal) const {
  std::vector<std::uint8_t> packed;
  for (const TTextField& field : TextFields(cursor_)) {
    if (!field.Memo) continue;
    for (TBlobBuffer* buffer : ModifiedBuffers(blobs_ ? &blobs_->List() : nullptr, field)) {
      PackNumber(packed, field.Number);
      if (withOriginal) PackText(packed, Text(buffer->Original()));
      PackText(packed, Text(buffer->Value()));
    }
  }
  return packed;
}

std::vector<std::uint8_t> TRecordWords::AddedMemoTexts() const { return PackedMemoTexts(false); }

// Removal needs the RecordID but not the slot number, so the record's link is not read.
void TRecordWords::TakeBack(const std::uint8_t* record, std::span<const std::uint8_t> memoTexts) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return;
  TTextWordIndex index(cursor_);
  const std::int32_t id = TDataCursor::GetRecordID(record);
  AllOrNothing(index, [&] {
    std::string text;
    for (const TTextField& field : fields) {
      if (!field.Memo && StringValue(cursor_, field, record, text)) {
        index.DeleteWords(field.Number, field.Field, id, text);
      }
    }
    // The unpack calls move `at`, so the loop has no step of its own. Empty `memoTexts` leaves
    // just the string fields to take back.
    for (std::size_t at = 0; at < memoTexts.size();) {
      const std::int16_t number = UnpackNumber(memoTexts, at);
      const std::string_view value = UnpackText(memoTexts, at);
      // The number is matched against the memo fields of the index; an entry that matches none has
      // been read past already and changes nothing.
      for (const TTextField& field : fields) {
        if (field.Memo && field.Number == number) index.DeleteWords(field.Number, field.Field, id, value);
      }
    }
  });
}

// Memos are compared through their buffers, previous value against new one, while strings are
// compared between the two images. A memo without a modified buffer is not touched.
bool TRecordWords::Update(const std::uint8_t* oldRecord,
                                    const std::uint8_t* newRecord) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return false;
  TTextWordIndex index(cursor_);
  // The caller's new image may not carry the slot number; the stored one
  // does.
  const std::int32_t physical =
      TDataCursor::GetRecordLink(newRecord) > 0 ? TDataCursor::GetRecordLink(newRecord) : TDataCursor::GetRecordLink(oldRecord);
  const std::int32_t oldId = TDataCursor::GetRecordID(oldRecord);
  const std::int32_t newId = TDataCursor::GetRecordID(newRecord);
  bool changed = false;
  AllOrNothing(index, [&] {
    std::string oldText;
    std::string newText;
    for (const TTextField& field : fields) {
      if (!field.Memo) {
        // Both values are read before either is tested. A short-circuited test could skip the
        // second read and leave `newText` holding the text of an earlier field.
        const bool oldValue = StringValue(cursor_, field, oldRecord, oldText);
        const bool newValue = StringValue(cursor_, field, newRecord, newText);
        if (!oldValue && !newValue) continue;
        // `|=` evaluates its right side even when `changed` is already true, so later fields are
        // still updated.
        changed |= index.UpdateWords(field.Number, field.Field, physical, oldId, newId, oldText,
                                     newText);
        continue;
      }
      for (TBlobBuffer* buffer : ModifiedBuffers(blobs_ ? &blobs_->List() : nullptr, field)) {
        changed |= index.UpdateWords(field.Number, field.Field, physical, oldId, newId,
                                     Text(buffer->Original()), Text(buffer->Value()));
      }
    }
  });
  return changed;
}

std::vector<std::uint8_t> TRecordWords::UpdatedMemoTexts() const { return PackedMemoTexts(true); }

// Runs Update backwards: the same word call with the ids and the texts swapped, so the new words
// go out and the old ones come back.
void TRecordWords::TakeBackUpdate(const std::uint8_t* oldRecord, const std::uint8_t* newRecord,
                                  std::span<const std::uint8_t> memoTexts) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return;
  TTextWordIndex index(cursor_);
  // The same choice as in Update, so both directions use one slot number: a new link of 0 and an
  // old link of 12 give 12.
  const std::int32_t physical = TDataCursor::GetRecordLink(newRecord) > 0
                                    ? TDataCursor::GetRecordLink(newRecord)
                                    : TDataCursor::GetRecordLink(oldRecord);
  const std::int32_t oldId = TDataCursor::GetRecordID(oldRecord);
  const std::int32_t newId = TDataCursor::GetRecordID(newRecord);
  AllOrNothing(index, [&] {
    std::string oldText;
    std::string newText;
    for (const TTextField& field : fields) {
      if (field.Memo) continue;
      const bool oldValue = StringValue(cursor_, field, oldRecord, oldText);
      const bool newValue = StringValue(cursor_, field, newRecord, newText);
      if (!oldValue && !newValue) continue;
      (void)index.UpdateWords(field.Number, field.Field, physical, newId, oldId, newText, oldText);
    }
    for (std::size_t at = 0; at < memoTexts.size();) {
      // Reads in the order PackedMemoTexts(true) wrote: number, previous value, new value. Bytes
      // from AddedMemoTexts hold one text per entry and would be misread here.
      const std::int16_t number = UnpackNumber(memoTexts, at);
      const std::string_view before = UnpackText(memoTexts, at);
      const std::string_view after = UnpackText(memoTexts, at);
      for (const TTextField& field : fields) {
        if (field.Memo && field.Number == number)
          (void)index.UpdateWords(field.Number, field.Field, physical, newId, oldId, after, before);
      }
    }
  });
}

// Memo words are taken from the buffers' original values, so a memo counts here only if it has a
// modified buffer. DeleteStored prepares such buffers first.
void TRecordWords::Delete(const std::uint8_t* record) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return;
  TTextWordIndex index(cursor_);
  const std::int32_t id = TDataCursor::GetRecordID(record);
  AllOrNothing(index, [&] {
    std::string text;
    for (const TTextField& field : fields) {
      if (!field.Memo) {
        if (StringValue(cursor_, field, record, text))
          index.DeleteWords(field.Number, field.Field, id, text);
        continue;
      }
      for (TBlobBuffer* buffer : ModifiedBuffers(blobs_ ? &blobs_->List() : nullptr, field))
        index.DeleteWords(field.Number, field.Field, id, Text(buffer->Original()));
    }
  });
}

void TRecordWords::DeleteStored(std::uint8_t* record) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return;
  // Memos that were really opened; the others must not be freed.
  std::vector<std::int32_t> opened;
  // Swallows each failure on its own, so one buffer that cannot be freed does not keep the rest
  // open or replace the error being reported.
  auto letGo = [&]() noexcept {
    for (const std::int32_t n : opened) {
      try {
        cursor_.FreeBlob(n, record, false, true);
      } catch (...) {
      }
    }
  };
  try {
    for (const TTextField& field : fields) {
      if (!field.Memo) continue;
      // This try covers the opening alone; a failure while truncating goes to the outer handler.
      try {
        (void)cursor_.OpenBlob(field.Number, record, true, false, true,
                               TDataCursor::kBlobModeWrite);
      } catch (const EKORVELEngineError& error) {
        // A memo that cannot be read for these two reasons is passed over, so the words of the
        // remaining fields can still go. Other errors end the whole delete.
        if (error.ErrorCode() != KORVEL_MEMOCORRUPT && error.ErrorCode() != KORVEL_ENDOFBLOB)
          throw;
        continue;
      }
      // Noted before the truncation, so the buffer is also let go when that step fails.
      opened.push_back(field.Number);
      // Emptying the buffer marks it as modified, which is what makes Delete pick it up, while its
      // original value still holds the stored text.
      cursor_.TruncateBlob(field.Number, record, true, 0);
    }
    // Must run before the buffers are let go, since it reads their original values.
    Delete(record);
  } catch (...) {
    letGo();
    throw;
  }
  letGo();
}

namespace {

// Opens the memo from the BLOB file (transient), hands its value to fn and
// frees it again, also when fn fails.
template <class Fn>
auto WithStoredMemo(TDataCursor& cursor, const TTextField& field, std::uint8_t* record, Fn&& fn) {
  (void)cursor.OpenBlob(field.Number, record, false, true, true, TDataCursor::kBlobModeRead);
  // The opening stands before the try, so a failed one is not followed by a free.
  try {
    TBlobBuffer* buffer = cursor.FindOpenBlob(field.Number, record, true);
    // The view ends with the buffer, so `fn` must finish with the text before returning and must
    // return a value of its own. A missing buffer is handed on as an empty text.
    auto result = fn(buffer != nullptr ? Text(buffer->Value()) : std::string_view{});
    cursor.FreeBlob(field.Number, record, true, true);
    return result;
  } catch (...) {
    try {
      cursor.FreeBlob(field.Number, record, true, true);
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
}

}  // namespace

// Changes no words, so it needs neither commit nor undo, and it stops at the first field that does
// not match. A NULL string is still checked, as an empty text.
bool TRecordWords::Verify(std::uint8_t* record) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return true;
  TTextWordIndex index(cursor_);
  const std::int32_t physical = TDataCursor::GetRecordLink(record);
  const std::int32_t id = TDataCursor::GetRecordID(record);
  std::string text;
  for (const TTextField& field : fields) {
    bool ok = true;
    if (!field.Memo) {
      (void)StringValue(cursor_, field, record, text);
      ok = index.VerifyWords(field.Number, field.Field, physical, id, text);
    } else {
      ok = WithStoredMemo(cursor_, field, record, [&](std::string_view value) {
        return index.VerifyWords(field.Number, field.Field, physical, id, value);
      });
    }
    if (!ok) return false;
  }
  return true;
}

// Like Add, but memos are read from storage one at a time, so no buffers need to be open
// beforehand. A failure at a later field also takes back the words of the earlier ones.
void TRecordWords::Index(std::uint8_t* record) {
  const std::vector<TTextField> fields = TextFields(cursor_);
  if (fields.empty()) return;
  TTextWordIndex index(cursor_);
  const std::int32_t physical = TDataCursor::GetRecordLink(record);
  const std::int32_t id = TDataCursor::GetRecordID(record);
  AllOrNothing(index, [&] {
    std::string text;
    for (const TTextField& field : fields) {
      if (!field.Memo) {
        if (StringValue(cursor_, field, record, text))
          index.AddWords(field.Number, field.Field, physical, id, text);
        continue;
      }
      (void)WithStoredMemo(cursor_, field, record, [&](std::string_view value) {
        index.AddWords(field.Number, field.Field, physical, id, value);
        // WithStoredMemo keeps the result in a variable, so the lambda has to return something;
        // the value itself is dropped.
        return true;
      });
    }
  });
}

}  // namespace korvel
