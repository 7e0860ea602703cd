#pragma once

// The services the cursor's units use from the folders below it, in one
// place. Most keep their names where they live (the include is all there is
// to it); the few the cursor knows by another name are forwarded here,
// inline and nothing more. A service none of these folders offers yet goes
// into a folder of its own, not here.
//
//   foundation/  text, paths, names, case and collation (CompareNames,
//                LocaleCompareText, LocaleUpperCase/LowerCase), MD5Buffer,
//                NextId, order-preserving key encoders (IntegerKey,
//                WordKey), value conversion (ConvertValue, SqlStrTo*,
//                BcdToCurrency/CurrencyToBcd), NewGuidText, UtcNow,
//                TRecordsBitmap, TLocaleStringList, TSafeObject
//   storage/     GetDataEngine, TDataEngine (settings, locales, the
//                default text-index parameters, GetTypeDataSize,
//                GetFieldKeySize, EncodeFieldKeyValue, the hooks), the
//                table file layouts, TDataTable, TDataDirectory,
//                TDataSession
//   expressions/ TExpressionParser, TExpressionVerifier, TExpToken,
//                EvaluateExpression and its source seam

#include <cstdint>
#include <string>
#include <string_view>

#include "expressions/evaluator.h"
#include "expressions/exp_token.h"
#include "expressions/expression_parser.h"
#include "expressions/expression_verifier.h"
#include "foundation/convert.h"
#include "foundation/date_time.h"
#include "foundation/locale_collation.h"
#include "foundation/md5.h"
#include "foundation/ordered_keys.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/records_bitmap.h"
#include "foundation/safe_object.h"
#include "foundation/sql_literals.h"
#include "foundation/text.h"
#include "storage/engine/data_engine.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/engine_hooks.h"
#include "storage/format/table_format.h"
#include "storage/session/data_directory.h"
#include "storage/session/data_session.h"
#include "storage/table/data_table.h"

namespace korvel::cursor_services {

// `RaiseEngineError`: the engine's one way out for an error.
[[noreturn]] inline void RaiseEngineError(ErrorCode code, const TErrorContext& context = {}) {
  GetDataEngine().RaiseDataEngineError(code, context);
}

// `GetTypeDataSize` (engine type, subtype): the value size of that type.
inline std::uint16_t GetTypeDataSize(std::uint8_t dataType, std::uint8_t subType) {
  return TDataEngine::GetTypeDataSize(dataType, subType);
}

// `GetFieldKeySize` (field): the bytes of the field's value inside a key.
inline std::uint16_t GetFieldKeySize(const FieldDescriptor& field) {
  return TDataEngine::GetFieldKeySize(field);
}

// The default text-index parameters of a new table.
inline void GetDefaultTextIndexParams(TLocaleStringList& stopWords, TTextCharSet& spaceChars,
                                      TTextCharSet& includeChars) {
  TDataEngine::GetDefaultTextIndexParams(stopWords, spaceChars, includeChars);
}

}  // namespace korvel::cursor_services
