// The seam for the data set's BLOB streams until the BLOB stream component
// is built: asking for one is refused with a clear error. The BLOB stream's
// unit (components/tables/) defines NewKORVELBlobStream and this file goes.

#include "components/datasets/korvel_data_set.h"
#include "framework/db_errors.h"

namespace korvel {

std::unique_ptr<TStream> NewKORVELBlobStream(TKORVELDataSet& dataSet, TBlobField& field, TBlobStreamMode mode) {
  (void)mode;
  DatabaseErrorFmt("Cannot open a BLOB stream on field '%s'", {field.DisplayName()}, &dataSet);
}

}  // namespace korvel
