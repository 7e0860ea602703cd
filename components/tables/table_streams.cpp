// TKORVELTable: record streams and delimited text, each on the table's own
// cursor while open, else on a temporary one.

#include "components/tables/korvel_table.h"
#include "cursor/core/data_cursor.h"

namespace korvel {

void TKORVELTable::LoadFromStream(TStream& stream) {
  // Holds the database for the whole call. The cursor is declared after it and so is destroyed
  // first, closing a temporary cursor before the use ends; the other three methods depend on the
  // same order.
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  TTableCursor cursor(*this, true, false);
  TKORVELDataSet::LoadFromStream(*cursor, stream);
}

void TKORVELTable::SaveToStream(TStream& stream) {
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  // On an open table this is the table's own cursor, not a copy.
  TTableCursor cursor(*this, true, false);
  TKORVELDataSet::SaveToStream(*cursor, stream);
}

void TKORVELTable::ImportTable(const std::string& fileName,
                               const std::vector<std::string>& fieldNames,
                               const TTextTransferOptions& options) {
  TUseScope use(*this, TDatabaseUseReason::druTableOperation);
  // The false asks for shared access and applies to a temporary cursor alone; a borrowed one keeps
  // the mode the table was opened with.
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
