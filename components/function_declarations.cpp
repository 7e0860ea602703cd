/*
 * Holds the declared functions as collection items and translates them into the engine's table.
 * Edits that change something first ask the engine, reached through the owning collection, whether
 * it is stopped, then store the value and report the change. Functions of equal name are resolved
 * through FindFunction, on which the accessors of name and result type rest.
 */
#include "components/function_declarations.h"

#include "components/component_text.h"
#include "components/korvel_engine.h"
#include "framework/db_errors.h"

namespace korvel {

namespace {

// A collection without an engine has nothing to protect and can be edited freely.
void CheckInactive(const TKORVELEngine* engine) {
  if (engine != nullptr) engine->CheckEngineInactive();
}

}  // namespace

// ---- Parameters --------------------------------------------------------------

void TKORVELFunctionParam::SetDataType(TFieldType type) {
  // Setting the same type again returns before the check, so it is allowed even while the engine
  // runs.
  if (type == dataType_) return;
  // The check comes before the write, so a refusal leaves the old type in place. An item outside a
  // parameter collection is not checked.
  if (auto* params = dynamic_cast<TKORVELFunctionParams*>(Collection())) CheckInactive(params->Engine());
  dataType_ = type;
  Changed(false);
}

void TKORVELFunctionParam::Assign(const TCollectionItem& source) {
  if (auto* params = dynamic_cast<TKORVELFunctionParams*>(Collection())) CheckInactive(params->Engine());
  if (const auto* other = dynamic_cast<const TKORVELFunctionParam*>(&source)) {
    dataType_ = other->dataType_;
    Changed(false);
    return;
  }
  TCollectionItem::Assign(source);
}

void TKORVELFunctionParams::Assign(const TKORVELFunctionParams& source) {
  CheckInactive(engine_);
  TCollection::Assign(source);
}

std::unique_ptr<TCollectionItem> TKORVELFunctionParams::CreateItem() {
  return std::make_unique<TKORVELFunctionParam>();
}

// ---- Functions ---------------------------------------------------------------

TKORVELFunction::TKORVELFunction() {}

TKORVELEngine* TKORVELFunction::Engine() const {
  auto* functions = dynamic_cast<TKORVELFunctions*>(Collection());
  return functions != nullptr ? functions->Engine() : nullptr;
}

// With items "Tax" and "TAX" the second resolves to the first. An empty name is not looked up;
// otherwise all unnamed items would stand for the first unnamed one.
const TKORVELFunction& TKORVELFunction::Resolved() const {
  auto* functions = dynamic_cast<TKORVELFunctions*>(Collection());
  if (functions == nullptr || name_.empty()) return *this;
  const TKORVELFunction* first = functions->FindFunction(name_);
  return first != nullptr ? *first : *this;
}

TKORVELFunction& TKORVELFunction::Resolved() {
  return const_cast<TKORVELFunction&>(static_cast<const TKORVELFunction*>(this)->Resolved());
}

TFieldType TKORVELFunction::ResultType() const { return Resolved().resultType_; }

void TKORVELFunction::SetResultType(TFieldType type) {
  // Comparison and write both use the resolved item, so giving a duplicate the type its first
  // namesake already has counts as no change.
  TKORVELFunction& target = Resolved();
  if (type == target.resultType_) return;
  CheckInactive(Engine());
  target.resultType_ = type;
  Changed(false);
}

std::string TKORVELFunction::Name() const { return Resolved().name_; }

void TKORVELFunction::SetName(const std::string& name) {
  TKORVELFunction& target = Resolved();
  if (name == target.name_) return;
  CheckInactive(Engine());
  target.name_ = name;
  Changed(false);
}

std::string TKORVELFunction::DisplayName() const {
  const std::string name = Name();
  return name.empty() ? TCollectionItem::DisplayName() : name;
}

void TKORVELFunction::Assign(const TCollectionItem& source) {
  CheckInactive(Engine());
  if (const auto* other = dynamic_cast<const TKORVELFunction*>(&source)) {
    // Type and name are read through the source's accessors, hence from its first namesake, but
    // written to this item's own fields.
    resultType_ = other->ResultType();
    name_ = other->Name();
    // CreateItem supplies the list for items made by the collection; an item constructed directly
    // gets its list here.
    if (!params_) params_ = std::make_unique<TKORVELFunctionParams>(*this, Engine());
    params_->Assign(other->Params());
    Changed(false);
    return;
  }
  TCollectionItem::Assign(source);
}

TKORVELFunctions::TKORVELFunctions(TKORVELEngine* engine) : TCollection(engine), engine_(engine) {}

std::unique_ptr<TCollectionItem> TKORVELFunctions::CreateItem() {
  auto function = std::make_unique<TKORVELFunction>();
  // The list keeps a reference to the function, which is valid after the return because moving the
  // unique_ptr does not move the item itself.
  function->params_ = std::make_unique<TKORVELFunctionParams>(*function, engine_);
  return function;
}

void TKORVELFunctions::Assign(const TKORVELFunctions& source) {
  CheckInactive(engine_);
  TCollection::Assign(source);
}

TKORVELFunction* TKORVELFunctions::FindFunction(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    TKORVELFunction* function = Items(i);
    // Compares the field, not Name(): Name() resolves through this very method and would recurse
    // without end.
    if (SameComponentText(function->name_, name)) return function;
  }
  return nullptr;
}

TKORVELFunction* TKORVELFunctions::FunctionByName(std::string_view name) const {
  TKORVELFunction* function = FindFunction(name);
  if (function == nullptr) DatabaseErrorFmt(kFunctionNotFoundMessage, {name}, engine_);
  return function;
}

// Entries are added as the loop goes, so an error midway leaves the earlier ones in `table`;
// emptying it is left to the caller.
void TKORVELFunctions::BuildFunctionTable(TCustomFunctionTable& table) const {
  for (int i = 0; i < Count(); ++i) {
    const TKORVELFunction& function = *Items(i);
    const std::string name = function.Name();
    // Tested before each addition and counting entries already in the table: with 1023 present,
    // the next function is refused.
    if (table.Count() >= kMaxCustomFunctions) DatabaseErrorFmt(kTooManyFunctionsMessage, {name});
    TCustomFunctionEntry entry;
    entry.Name = name.substr(0, kMaxCustomFunctionName);
    const TEngineFieldType result = FieldTypeToEngineType(function.ResultType());
    // Catches both a type never set (ftUnknown) and one the engine has no code for.
    if (result.DataType == 0) DatabaseErrorFmt(kNoResultTypeMessage, {name});
    entry.ResultType = result.DataType;
    entry.ResultSubType = result.SubType;
    // Exactly 64 parameters pass, 65 do not.
    if (static_cast<std::size_t>(function.Params().Count()) > kMaxCustomFunctionParams) {
      DatabaseErrorFmt(kTooManyParamsMessage, {name});
    }
    for (int p = 0; p < function.Params().Count(); ++p) {
      const TEngineFieldType type = FieldTypeToEngineType(function.Params().Items(p)->DataType());
      if (type.DataType == 0) DatabaseErrorFmt(kParamTypeMissingMessage, {name});
      entry.Params.push_back({type.DataType, type.SubType});
    }
    table.Add(std::move(entry));
  }
}

}  // namespace korvel
