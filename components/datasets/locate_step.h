#pragma once

// TDataSetLocateStep: the search step that Locate and Lookup share. The key
// values are written through the data set's fields into a temporary record
// buffer (in a temporary filter state, so the fields write there), the
// fields are mapped to the cursor's stored field numbers, and the cursor
// locates the record. The data set's browse state is restored on every
// path.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/variant.h"

namespace korvel {

class TKORVELDataSet;
class TField;

// Most fields one search may name.
inline constexpr std::size_t kMaxLocateFields = 128;

class TDataSetLocateStep {
 public:
  explicit TDataSetLocateStep(TKORVELDataSet& dataSet) : dataSet_(dataSet) {}

  // True when found; the cursor then stands on the record, and Record()
  // holds it (engine record, calculated area and record information, one
  // full data-set buffer).
  [[nodiscard]] bool Run(const std::string& keyFields, const TVariant& keyValues, unsigned options);
  std::uint8_t* Record() { return buffer_.data(); }

  // The partial length of a search: the text length of the last field when
  // it is a string field and partial keys are asked for, else 0.
  static std::uint16_t PartialLength(const TField& lastField, bool partialKey);

 private:
  void WriteValues(const std::vector<TField*>& fields, const TVariant& keyValues);

  TKORVELDataSet& dataSet_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace korvel
