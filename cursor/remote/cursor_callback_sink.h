#pragma once

// TCursorCallbackSink: the server's callbacks during one request of a
// remote cursor (progress, maintenance messages, data lost, a stream
// record's error), answered by that cursor's own callbacks, so a caller sees
// what a local operation would have reported. It keeps nothing between
// requests: one lives for the request's callback scope.
//
// TCursor is the cursor that answers: its ReportProgress, ReportLogMessage,
// ReportStatusMessage, ReportDataLoss, AskApplyError and RecordSize. A
// template so that the remote client needs nothing of the cursor above it.

#include <cstdint>
#include <vector>

#include "storage/engine/engine_error.h"
#include "storage/session/remote_session.h"
#include "wire/messages.h"

namespace korvel {

template <class TCursor>
class TCursorCallbackSink final : public IRemoteCallbackSink {
 public:
  explicit TCursorCallbackSink(TCursor& cursor) : cursor_(cursor) {}

  bool ServeRemoteCallback(TRemoteCallback& callback) override {
    switch (callback.Kind) {
      case wire::kCallbackProgress:
        cursor_.ReportProgress(callback.Percent);
        return true;
      case wire::kCallbackProgressMessage:
        cursor_.ReportLogMessage(callback.Text, callback.Percent);
        return true;
      case wire::kCallbackMessage:
        cursor_.ReportStatusMessage(callback.Text);
        return true;
      case wire::kCallbackDataLoss: {
        bool stopAsking = callback.StopAsking;
        callback.Continue = cursor_.ReportDataLoss(callback.Cause, callback.Text, stopAsking);
        callback.StopAsking = stopAsking;
        return true;
      }
      case wire::kCallbackRecordError: {
        // The server's error as its texts say; the code is not sent.
        TErrorContext context;
        context.UserName = callback.Error.Texts[0];
        context.DatabaseName = callback.Error.Texts[1];
        context.TableName = callback.Error.Texts[2];
        context.FieldName = callback.Error.Texts[3];
        context.IndexName = callback.Error.Texts[4];
        context.DetailText = callback.Error.Texts[5];
        const EKORVELEngineError error(KORVEL_REMOTECALLBACK, context);
        // The cursor reads whole record buffers: a short or long image from
        // the wire is cut or padded to its size.
        std::vector<std::uint8_t> record = callback.Record;
        record.resize(cursor_.RecordSize(), 0);
        std::vector<std::uint8_t> current = callback.SecondRecord;
        current.resize(cursor_.RecordSize(), 0);
        cursor_.AskApplyError(callback.Value, current.data(), callback.Action, callback.Flag,
                              callback.ExtraFlag, error, record.data());
        return true;
      }
      default:
        return false;
    }
  }

 private:
  TCursor& cursor_;
};

}  // namespace korvel
