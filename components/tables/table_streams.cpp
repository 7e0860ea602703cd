// TKORVELTable: record streams and delimited text, each on the table's own
// cursor while open, else on a temporary one.

#include "components/tables/korvel_blob_stream.h"
#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"

namespace korvel {

std::unique_ptr<TStream> TKORVELTable::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  auto* blobField = dynamic_cast<TBlobField*>(field);
  if (blobField == nullptr) return TKORVELDBDataSet::CreateBlobStream(field, mode);
  return std::make_unique<TKORVELBlobStream>(*blobField, mode);
}

void TKORVELTable::ReleaseRecordBlobs(TDataCursor& cursor, std::uint8_t* record) {
  for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) {
    const FieldDescriptor& field = cursor.GetFieldDef(n).Descriptor;
    if (field.DataType != field_type::kBlob || field.Computed) continue;
    // Each free drops one reference: bounded by the open-BLOB limit.
    for (std::size_t guard = 0; guard <= TDataCursor::kMaxOpenBlobs; ++guard) {
      if (cursor.FindOpenBlob(n, record, false) == nullptr) break;
      cursor.FreeBlob(n, record, false, false);
    }
  }
}

void TKORVELTable::InternalCancel() {
  TDataCursor* cursor = Cursor();
  TRecordBuffer record = ActiveBuffer();
  TKORVELDBDataSet::InternalCancel();
  if (cursor != nullptr && record != nullptr) ReleaseRecordBlobs(*cursor, record);
}

void TKORVELTable::InternalPost() {
  TDataCursor* cursor = Cursor();
  TRecordBuffer record = ActiveBuffer();
  // The image as the streams left it: its BLOB slots name the open
  // buffers, which the post writes but does not let go.
  std::vector<std::uint8_t> image;
  if (cursor != nullptr && record != nullptr) image.assign(record, record + RecordSize());
  TKORVELDBDataSet::InternalPost();
  if (!image.empty()) ReleaseRecordBlobs(*cursor, image.data());
}

void TKORVELTable::LoadFromStream(TStream& stream) {
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  TTableCursor cursor(*this, true, false);
  TKORVELDataSet::LoadFromStream(*cursor, stream);
}

void TKORVELTable::SaveToStream(TStream& stream) {
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  TTableCursor cursor(*this, true, false);
  TKORVELDataSet::SaveToStream(*cursor, stream);
}

void TKORVELTable::ImportTable(const std::string& fileName,
                               const std::vector<std::string>& fieldNames,
                               const TTextTransferOptions& options) {
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  TTableCursor cursor(*this, true, false);
  ImportFromFile(*cursor, fileName, fieldNames, options);
}

void TKORVELTable::ExportTable(const std::string& fileName,
                               const std::vector<std::string>& fieldNames,
                               const TTextTransferOptions& options) {
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  TTableCursor cursor(*this, true, false);
  ExportToFile(*cursor, fileName, fieldNames, options);
}

}  // namespace korvel
