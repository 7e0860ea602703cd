#pragma once

// What the provider operations of the database-bound data sets ask of the
// objects a provider hands them:
//  - an update object that supplies SQL per update kind (ISqlUpdateObject);
//  - a delta data set that knows each field's old and new value
//    (IProviderDelta). A data set without it gives its current values as
//    both.

#include <string>
#include <string_view>

#include "framework/data_set.h"
#include "framework/variant.h"

namespace korvel {

class TField;
class TParams;

class ISqlUpdateObject {
 public:
  virtual ~ISqlUpdateObject() = default;
  // The statement for the kind; "" when the object has none.
  virtual std::string UpdateSQL(TUpdateKind kind) const = 0;
};

class IProviderDelta {
 public:
  virtual ~IProviderDelta() = default;
  virtual TVariant OldValue(const TField& field) const = 0;
  // Unassigned (empty) when the field did not change.
  virtual TVariant NewValue(const TField& field) const = 0;
};

// Gives each parameter its value from the delta's field of its name: a name
// starting "OLD_" (any case) takes the old value of the field named by the
// rest, others the new value, or the old one when the new is unassigned.
// Parameters without such a field keep their values.
void SetParamsFromDelta(TParams& params, TDataSet& delta);

}  // namespace korvel
