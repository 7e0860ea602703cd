// TKORVELDataSet: text import and export, record streams, and the bridges
// from the cursor's progress, log and data-loss callbacks to the events.

#include <algorithm>
#include <limits>

#include "components/datasets/korvel_data_set.h"
#include "cursor/core/data_cursor.h"
#include "cursor/textfiles/text_job.h"
#include "framework/db_errors.h"
#include "framework/scopes.h"

namespace korvel {

namespace {

constexpr const char* kStreamTooLargeMessage = "Stream too large to load";

// Clamping comes before the narrowing cast: -5 gives 0 and 250 gives 100, whereas a bare cast
// would turn -5 into 65531.
std::uint16_t Percent(std::int32_t percent) { return static_cast<std::uint16_t>(std::clamp(percent, 0, 100)); }

// Leaves job.Fields for the caller to fill, because import and export choose their fields by
// different rules.
TTextTransferJob MakeJob(const std::string& fileName, const TTextTransferOptions& options, bool progress) {
  TTextTransferJob job;
  job.FileName = fileName;
  job.Delimiter = options.Delimiter;
  job.DateFormat = options.DateFormat;
  job.TimeFormat = options.TimeFormat;
  job.DecimalSeparator = options.DecimalSeparator;
  job.WithFieldNames = options.WithFieldNames;
  job.Progress = progress;
  return job;
}

}  // namespace

// ---- bridges -------------------------------------------------------------------------------

void TKORVELDataSet::InstallProgressBridge(TDataCursor& cursor, const TProgressEvent* event) {
  // Keeps a pointer to the event, not a copy, so the event must outlive the installation. The
  // transfer methods below pass the address of a member and install nullptr in their cleanup.
  progressBridge_ = event;
  if (event == nullptr) {
    cursor.SetProgressCallback(nullptr, nullptr);
    return;
  }
  cursor.SetProgressCallback(this, [](void* userData, std::int32_t percent) {
    auto* dataSet = static_cast<TKORVELDataSet*>(userData);
    // Both tests are needed: the pointer may be null, and the event it points to may have no
    // handler. Since the event is looked up on each call, a handler assigned during a transfer is
    // used from the next report on.
    if (dataSet->progressBridge_ != nullptr && *dataSet->progressBridge_) {
      (*dataSet->progressBridge_)(*dataSet, Percent(percent));
    }
  });
}

void TKORVELDataSet::InstallSteppedProgressBridge(TDataCursor& cursor, const TSteppedProgressEvent* event) {
  steppedBridge_ = event;
  if (event == nullptr) {
    cursor.SetLogMessageCallback(nullptr, nullptr);
    return;
  }
  // Stepped progress travels over the cursor's log message callback, which brings a step text
  // along with the percentage.
  cursor.SetLogMessageCallback(this, [](void* userData, const std::string& step, std::int32_t percent) {
    auto* dataSet = static_cast<TKORVELDataSet*>(userData);
    if (dataSet->steppedBridge_ != nullptr && *dataSet->steppedBridge_) {
      (*dataSet->steppedBridge_)(*dataSet, step, Percent(percent));
    }
  });
}

void TKORVELDataSet::InstallLogBridge(TDataCursor& cursor, const TLogEvent* event) {
  logBridge_ = event;
  if (event == nullptr) {
    cursor.SetStatusMessageCallback(nullptr, nullptr);
    return;
  }
  // Log lines come in through the status message callback, not the log message callback, which the
  // stepped progress bridge uses.
  cursor.SetStatusMessageCallback(this, [](void* userData, const std::string& text) {
    auto* dataSet = static_cast<TKORVELDataSet*>(userData);
    if (dataSet->logBridge_ != nullptr && *dataSet->logBridge_) (*dataSet->logBridge_)(*dataSet, text);
  });
}

void TKORVELDataSet::InstallDataLossBridge(TDataCursor& cursor, const TDataLostEvent* event) {
  dataLossBridge_ = event;
  if (event == nullptr) {
    cursor.SetDataLossCallback(nullptr, nullptr);
    return;
  }
  cursor.SetDataLossCallback(this, [](void* userData, std::int32_t cause, const std::string& context,
                                      bool& continueOn, bool& stopAsking) {
    auto* dataSet = static_cast<TKORVELDataSet*>(userData);
    // Without a handler both flags keep the values the cursor passed in; otherwise the handler
    // receives them by reference and can change them.
    if (dataSet->dataLossBridge_ == nullptr || !*dataSet->dataLossBridge_) return;
    // A cause this build does not know is reported as unknown.
    const TDataLossCause known = cause >= 0 && cause <= static_cast<std::int32_t>(TDataLossCause::dlFieldConversion)
                                     ? static_cast<TDataLossCause>(cause)
                                     : TDataLossCause::dlUnknown;
    (*dataSet->dataLossBridge_)(*dataSet, known, context, continueOn, stopAsking);
  });
}

// ---- import and export ----------------------------------------------------------------------

std::vector<FieldDescriptor> TKORVELDataSet::TransferFields(TDataCursor& cursor,
                                                            const std::vector<std::string>& fieldNames,
                                                            bool requireAll) const {
  std::vector<FieldDescriptor> fields;
  if (fieldNames.empty()) {
    // An empty name list stands for all fields of the cursor, whose numbers start at 1, hence the
    // inclusive upper bound.
    for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) fields.push_back(cursor.GetFieldDef(n).Descriptor);
    return fields;
  }
  for (const std::string& name : fieldNames) {
    // With requireAll each name goes straight to FieldDefByName. Otherwise unknown names are left
    // out: for A, X and B with no field X, the result is A and B, in the order of the names.
    if (requireAll) {
      fields.push_back(cursor.FieldDefByName(name).Descriptor);
    } else if (cursor.FieldExists(name)) {
      fields.push_back(cursor.FieldDefByName(name).Descriptor);
    }
  }
  return fields;
}

void TKORVELDataSet::ImportFromFile(TDataCursor& cursor, const std::string& fileName,
                                    const std::vector<std::string>& fieldNames, const TTextTransferOptions& options) {
  if (Active()) CheckBrowseMode();
  TryFinally(
      [&] {
        TTextTransferJob job = MakeJob(fileName, options, static_cast<bool>(OnImportProgress));
        // When mapping by field names the list stays empty and fieldNames is not used. Names the
        // cursor does not know are skipped here, while ExportToFile asks for all of them.
        if (!options.MapByFieldNames) job.Fields = TransferFields(cursor, fieldNames, false);
        InstallProgressBridge(cursor, &OnImportProgress);
        (void)cursor.ImportTable(job);
      },
      [&] {
        // Runs after a failed import as well. The bridge comes off before the resync, so the
        // cursor no longer holds this data set as progress user data by then.
        InstallProgressBridge(cursor, nullptr);
        if (Active()) {
          // The import may have changed records under the open data set, so its own cursor is
          // resynchronised before the buffers are read again.
          cursor_->ResyncCursor();
          Resync(0);
        }
      });
}

void TKORVELDataSet::ExportToFile(TDataCursor& cursor, const std::string& fileName,
                                  const std::vector<std::string>& fieldNames, const TTextTransferOptions& options) {
  if (Active()) CheckBrowseMode();
  TryFinally(
      [&] {
        TTextTransferJob job = MakeJob(fileName, options, static_cast<bool>(OnExportProgress));
        job.Fields = TransferFields(cursor, fieldNames, true);
        InstallProgressBridge(cursor, &OnExportProgress);
        (void)cursor.ExportTable(job);
      },
      [&] {
        InstallProgressBridge(cursor, nullptr);
        if (Active()) {
          // An export only reads records, so marking the position as changed takes the place of
          // the cursor resync done after an import.
          CursorPosChanged();
          Resync(0);
        }
      });
}

// ---- record streams --------------------------------------------------------------------------

void TKORVELDataSet::LoadFromStream(TDataCursor& cursor, TStream& stream) {
  if (Active()) CheckBrowseMode();
  TryFinally(
      [&] {
        InstallProgressBridge(cursor, &OnLoadFromStreamProgress);
        const std::int64_t size = stream.Size();
        // The cursor takes the length as a 32-bit signed number, so 2147483647 bytes still pass
        // and one more is refused. The test comes before the allocation, which also keeps a
        // negative size from turning into a huge one.
        if (size < 0 || size > std::numeric_limits<std::int32_t>::max()) DatabaseError(kStreamTooLargeMessage, this);
        std::vector<std::uint8_t> block(static_cast<std::size_t>(size));
        // The whole stream is loaded, wherever its position stood before.
        stream.SetPosition(0);
        // An empty stream skips the read, but the cursor is still called with a length of 0.
        if (size > 0) stream.ReadBuffer(block.data(), size);
        cursor.LoadFromStream(block.data(), static_cast<std::int32_t>(size), 0,
                              OnLoadFromStreamProgress ? 1 : 0, 0);
      },
      [&] {
        InstallProgressBridge(cursor, nullptr);
        if (Active()) {
          cursor_->ResyncCursor();
          Resync(0);
        }
      });
}

void TKORVELDataSet::SaveToStream(TDataCursor& cursor, TStream& stream) {
  if (Active()) CheckBrowseMode();
  TryFinally(
      [&] {
        InstallProgressBridge(cursor, &OnSaveToStreamProgress);
        // The block is complete before the stream is touched, so a failure in the cursor leaves
        // the stream's old content in place.
        const std::vector<std::uint8_t> block = cursor.SaveToStream(0, OnSaveToStreamProgress ? 1 : 0);
        // Cutting the stream to nothing first keeps the tail of a longer old content from staying
        // behind the new block.
        stream.SetSize(0);
        stream.SetPosition(0);
        if (!block.empty()) stream.WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
      },
      [&] {
        InstallProgressBridge(cursor, nullptr);
        if (Active()) {
          CursorPosChanged();
          Resync(0);
        }
      });
}

}  // namespace korvel
