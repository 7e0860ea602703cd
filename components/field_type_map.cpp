/*
 * Translates types in both directions with constant tables: a switch gives the engine's type and
 * subtype, and an array indexed by engine type, refined by subtype, leads back. The two are not
 * exact inverses, because several framework types share one engine code.
 */
#include "components/field_type_map.h"

namespace korvel {

TEngineFieldType FieldTypeToEngineType(TFieldType type) {
  switch (type) {
    case ftString: return {1, 0};
    case ftSmallint: return {5, 0};
    case ftInteger: return {6, 0};
    case ftWord: return {12, 0};
    case ftBoolean: return {4, 0};
    case ftFloat: return {7, 0};
    case ftCurrency: return {7, 21};
    case ftBCD: return {8, 0};
    case ftDate: return {2, 0};
    case ftTime: return {10, 0};
    case ftDateTime: return {11, 0};
    case ftBytes: return {9, 0};
    case ftVarBytes: return {15, 0};
    case ftAutoInc: return {6, 29};
    case ftBlob: return {3, 0};
    case ftMemo: return {3, 22};
    case ftGraphic: return {3, 26};
    // Shares its code with ftMemo, so it comes back as ftMemo.
    case ftFmtMemo: return {3, 22};
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary: return {3, 0};
    case ftCursor: return {17, 0};
    case ftFixedChar: return {1, 31};
    case ftWideString: return {1, 32};
    case ftLargeint: return {18, 0};
    case ftADT: return {20, 0};
    case ftArray: return {21, 0};
    case ftReference: return {22, 0};
    case ftDataSet: return {23, 0};
    case ftOraBlob:
    case ftOraClob: return {3, 0};
    case ftGuid: return {1, 50};
    // Type 0 means no engine counterpart; BuildFunctionTable refuses such a type.
    default: return {0, 0};
  }
}

TFieldType EngineTypeToFieldType(std::uint8_t dataType, std::uint8_t subType) {
  // The position is the engine type code. Codes 13 and 19 are accepted here although the other
  // direction does not produce them, and 17 (ftCursor) comes back as ftUnknown.
  static constexpr TFieldType kByEngineType[24] = {
      ftUnknown, ftString, ftDate,    ftBlob,    ftBoolean, ftSmallint, ftInteger, ftFloat,
      ftBCD,     ftBytes,  ftTime,    ftDateTime, ftWord,   ftInteger,  ftUnknown, ftVarBytes,
      ftUnknown, ftUnknown, ftLargeint, ftLargeint, ftADT,  ftArray,    ftReference, ftDataSet};
  if (dataType >= 24) return ftUnknown;
  TFieldType type = kByEngineType[dataType];
  // A subtype not listed keeps the base type: 1 with 31 gives ftFixedChar, 1 with 0 stays
  // ftString.
  switch (dataType) {
    case 1:
      if (subType == 31) type = ftFixedChar;
      if (subType == 32) type = ftWideString;
      if (subType == 50) type = ftGuid;
      break;
    case 3:
      if (subType == 22 || subType == 24 || subType == 33) type = ftMemo;
      else if (subType == 26) type = ftGraphic;
      break;
    case 6:
      if (subType == 29) type = ftAutoInc;
      break;
    case 7:
      if (subType == 21) type = ftCurrency;
      break;
    default:
      break;
  }
  return type;
}

}  // namespace korvel
