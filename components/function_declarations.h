#pragma once

// The custom functions an application declares on the engine component:
// name, result type and parameter types. The engine reads them into its
// function table at every start (BuildFunctionTable); they change only
// while the engine is stopped.
//
// Several items may carry one name: the first of that name (ignoring case)
// is the one that counts, and reads and writes of ResultType and Name go to
// it.

#include <string>
#include <string_view>

#include "components/field_type_map.h"
#include "framework/collection.h"
#include "storage/engine/engine_hooks.h"

namespace korvel {

class TKORVELEngine;

inline constexpr const char* kFunctionNotFoundMessage = "Function '%s' not found";
inline constexpr const char* kNoResultTypeMessage = "No function result type for function '%s'";
inline constexpr const char* kParamTypeMissingMessage =
    "Function parameter data type missing for function '%s'";
inline constexpr const char* kTooManyParamsMessage =
    "Function '%s' has more than 64 parameters";
inline constexpr const char* kTooManyFunctionsMessage =
    "Function '%s' does not fit: at most 1023 functions can be declared";

class TKORVELFunctionParam : public TCollectionItem {
 public:
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType type);
  void Assign(const TCollectionItem& source) override;

 private:
  TFieldType dataType_ = ftUnknown;
};

class TKORVELFunction;

class TKORVELFunctionParams : public TCollection {
 public:
  TKORVELFunctionParams(TKORVELFunction& function, TKORVELEngine* engine)
      : function_(function), engine_(engine) {}
  TKORVELFunction& Function() const { return function_; }
  TKORVELEngine* Engine() const { return engine_; }
  TKORVELFunctionParam* Add() { return static_cast<TKORVELFunctionParam*>(TCollection::Add()); }
  TKORVELFunctionParam* Items(int index) const {
    return static_cast<TKORVELFunctionParam*>(TCollection::Items(index));
  }
  void Assign(const TKORVELFunctionParams& source);

 protected:
  std::unique_ptr<TCollectionItem> CreateItem() override;

 private:
  TKORVELFunction& function_;
  TKORVELEngine* engine_;
};

class TKORVELFunctions;

class TKORVELFunction : public TCollectionItem {
 public:
  TKORVELFunction();
  TFieldType ResultType() const;
  void SetResultType(TFieldType type);
  std::string Name() const;
  void SetName(const std::string& name);
  TKORVELFunctionParams& Params() { return *params_; }
  const TKORVELFunctionParams& Params() const { return *params_; }
  std::string DisplayName() const override;
  void Assign(const TCollectionItem& source) override;

 private:
  friend class TKORVELFunctions;
  TKORVELEngine* Engine() const;
  // The item this one's name denotes: the first of that name.
  const TKORVELFunction& Resolved() const;
  TKORVELFunction& Resolved();

  TFieldType resultType_ = ftUnknown;
  std::string name_;
  std::unique_ptr<TKORVELFunctionParams> params_;
};

class TKORVELFunctions : public TCollection {
 public:
  explicit TKORVELFunctions(TKORVELEngine* engine);
  TKORVELEngine* Engine() const { return engine_; }
  TKORVELFunction* Add() { return static_cast<TKORVELFunction*>(TCollection::Add()); }
  TKORVELFunction* Items(int index) const {
    return static_cast<TKORVELFunction*>(TCollection::Items(index));
  }
  // Requires a stopped engine.
  void Assign(const TKORVELFunctions& source);
  TKORVELFunction* FindFunction(std::string_view name) const;
  // FindFunction that raises "Function '%s' not found".
  TKORVELFunction* FunctionByName(std::string_view name) const;

  // Fills the engine's table, one entry per function in order. A function
  // without a result type or with an untyped parameter, more than 64
  // parameters or more than 1023 functions raise an EDatabaseError naming
  // the function; the engine then stays stopped with an empty table.
  void BuildFunctionTable(TCustomFunctionTable& table) const;

 protected:
  std::unique_ptr<TCollectionItem> CreateItem() override;

 private:
  TKORVELEngine* engine_;
};

}  // namespace korvel
