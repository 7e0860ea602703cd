// Definitions, parameters, data sources and links, and connections.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/sql_literals.h"
#include "framework/connection.h"
#include "framework/data_source_link.h"
#include "framework/db_errors.h"
#include "framework/index_defs.h"
#include "framework/params.h"
#include "framework/strings.h"
#include "framework/tests/vector_data_set.h"

namespace korvel {
namespace {

using testing_framework::TColumn;
using testing_framework::TVectorDataSet;

// Each test builds its own collections, data sets or connection, acts on them, and compares names,
// values, states or recorded events with a fixed expectation. Field definitions and parameters
// share collection behaviour such as ids, assignment and index checks, so the collection tests run
// on both. Where order or count matters, callbacks and small subclasses write to a log or counter
// that is read at the end. Those subclasses override the hooks that the base classes call, and the
// ones with a connection or data set behind them close in their own destructor.
TEST(Definitions, FieldDefsFindByNameIgnoringCaseAndRefuseDuplicates) {
  TFieldDefs defs(nullptr, nullptr);
  defs.Add("Number", ftInteger, 0, true);
  defs.Add("Name", ftString, 30);
  EXPECT_EQ(defs.Find("NUMBER")->DataType(), ftInteger);
  EXPECT_TRUE(defs.Find("number")->Required());
  // Differs from the existing "Name" in case alone, which is enough to count as a duplicate.
  EXPECT_THROW(defs.Add("name", ftString, 5), EDatabaseError);
  try {
    defs.Find("Missing");
    ADD_FAILURE();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Field 'Missing' not found");
  }
  TStringList names;
  defs.GetItemNames(names);
  EXPECT_EQ(names.CommaText(), "Number,Name");
  // Moves the definition to the front instead of swapping names, so "Number" becomes item 1.
  defs.Items(1)->SetIndex(0);
  EXPECT_EQ(defs[0]->Name(), "Name");
  defs.CheckInvariants();
}

TEST(Definitions, FieldDefCreatesTheFieldOfItsType) {
  TVectorDataSet dataSet(nullptr, {{"A", ftInteger}});
  TFieldDef* def = dataSet.FieldDefs().Add("Amount", ftBCD, 2);
  def->SetPrecision(12);
  TField* field = def->CreateField(&dataSet);
  auto* bcd = dynamic_cast<TBCDField*>(field);
  ASSERT_NE(bcd, nullptr);
  EXPECT_EQ(bcd->Size(), 2);
  EXPECT_EQ(bcd->Precision(), 12);
  EXPECT_EQ(field->DataSet(), &dataSet);
  EXPECT_EQ(field->Owner(), &dataSet);
  // A definition of this type may be added; the error comes when a field is requested, because no
  // field class belongs to the type.
  TFieldDef* unknown = dataSet.FieldDefs().Add("Odd", ftCursor);
  try {
    unknown->CreateField(&dataSet);
    ADD_FAILURE();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Field 'Odd' is of an unknown type");
  }
  // A deleted field must take itself off its data set's list. Otherwise the data set would go on
  // holding a dangling pointer.
  delete field;
  EXPECT_EQ(dataSet.Fields().Count(), 0);
}

TEST(Definitions, IndexForFieldsPrefersAnExactMatchAtAFieldBoundary) {
  TIndexDefs defs(nullptr, nullptr);
  defs.Add("ByNameCity", "Name;City", ixCaseInsensitive);
  defs.Add("ByNam", "Nam", 0);
  defs.Add("ByName", "Name", ixUnique);
  defs.Add("Expr", "Name", ixExpression);
  // "ByNameCity" comes earlier and starts with the same field, yet the index on exactly this field
  // wins.
  EXPECT_EQ(defs.GetIndexForFields("name", false)->Name(), "ByName");
  // Asking for case-insensitive indexes rules out "ByName". "Name;City" then matches because the
  // requested text ends where a field ends.
  EXPECT_EQ(defs.GetIndexForFields("Name", true)->Name(), "ByNameCity");
  // "Na" begins both "Nam" and "Name" but stops inside a field name, so nothing matches.
  EXPECT_EQ(defs.GetIndexForFields("Na", false), nullptr);
  EXPECT_EQ(defs.Find("byname")->Options(), ixUnique);
  // For an expression index the second argument of Add is kept as the expression.
  EXPECT_EQ(defs.Find("Expr")->Expression(), "Name");
  EXPECT_THROW(defs.Find("none"), EDatabaseError);
  // City is in an index but not at its start, so it does not count. This variant throws where
  // GetIndexForFields returns null.
  EXPECT_THROW(defs.FindIndexForFields("City"), EDatabaseError);
}

TEST(Params, FindAndConvert) {
  TParams params;
  TParam* count = params.CreateParam(ftInteger, "Count", TParamType::ptInput);
  EXPECT_TRUE(count->IsNull());
  count->SetAsString("42");
  // Setting a value through a typed setter changes the parameter's type as well, even when it was
  // created as an integer.
  EXPECT_EQ(count->DataType(), ftString);
  count->SetDataType(ftInteger);
  // Changing the type converts the value when it can: the text "42" becomes 42, and 42 then
  // becomes true as a Boolean.
  EXPECT_EQ(count->Value(), TVariant(42));
  count->SetDataType(ftBoolean);
  EXPECT_TRUE(count->AsBoolean());
  TParam* text = params.CreateParam(ftUnknown, "Text", TParamType::ptInput);
  text->SetValue(TVariant(2.5));
  // A parameter of unknown type takes its type from the first value it is given.
  EXPECT_EQ(text->DataType(), ftFloat);
  text->SetAsString("abc");
  text->SetDataType(ftInteger);  // does not convert: the value goes
  EXPECT_TRUE(text->IsNull());
  EXPECT_EQ(params.FindParam("count"), count);
  // FindParam answers null for a missing name, while ParamByName throws.
  EXPECT_EQ(params.FindParam("none"), nullptr);
  try {
    params.ParamByName("none");
    ADD_FAILURE();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Parameter 'none' not found");
  }
}

// A statement naming a parameter twice has two items of that name: a value
// set through either is the value of both.
TEST(Params, ItemsOfOneNameHoldOneValue) {
  TParams params;
  TParam* first = params.CreateParam(ftUnknown, "Low", TParamType::ptInput);
  TParam* other = params.CreateParam(ftUnknown, "High", TParamType::ptInput);
  // Names are compared without regard to case, so this is the same parameter as "Low".
  TParam* second = params.CreateParam(ftUnknown, "low", TParamType::ptInput);
  TParam* unnamedA = params.CreateParam(ftUnknown, "", TParamType::ptInput);
  TParam* unnamedB = params.CreateParam(ftUnknown, "", TParamType::ptInput);
  TParams elsewhere;
  // Has the same name but sits in another collection, so it must not share the value until
  // AssignValues is called.
  TParam* foreign = elsewhere.CreateParam(ftUnknown, "LOW", TParamType::ptInput);
  struct TCase {
    const char* What;
    std::function<void(TParam&)> Set;
    TFieldType Type;
    TVariant Value;
  };
  // The order is part of the test, since each case starts from what the one before it left. Clear
  // and SetValue keep the type already set, so both still expect ftMemo from the memo case.
  const std::vector<TCase> cases = {
      {"integer", [](TParam& p) { p.SetAsInteger(7); }, ftInteger, TVariant(7)},
      {"string", [](TParam& p) { p.SetAsString("x"); }, ftString, TVariant(std::string("x"))},
      {"float", [](TParam& p) { p.SetAsFloat(2.5); }, ftFloat, TVariant(2.5)},
      {"memo", [](TParam& p) { p.SetAsMemo("m"); }, ftMemo, TVariant(std::string("m"))},
      {"clear", [](TParam& p) { p.Clear(); }, ftMemo, TVariant::Null()},
      {"variant", [](TParam& p) { p.SetValue(TVariant(true)); }, ftMemo, TVariant(true)},
      {"boolean", [](TParam& p) { p.SetAsBoolean(false); }, ftBoolean, TVariant(false)},
  };
  // Sets through the later item first, to show that sharing works in both directions.
  for (TParam* through : {second, first}) {
    for (const TCase& c : cases) {
      c.Set(*through);
      for (TParam* p : {first, second}) {
        EXPECT_EQ(p->DataType(), c.Type) << c.What;
        EXPECT_EQ(p->Value(), c.Value) << c.What;
        EXPECT_TRUE(p->Bound()) << c.What;
      }
    }
  }
  EXPECT_TRUE(other->IsNull());
  EXPECT_FALSE(other->Bound());
  EXPECT_TRUE(foreign->IsNull());
  // Unnamed items are each their own.
  unnamedA->SetAsInteger(1);
  // If empty names counted as equal, this would overwrite the 1 set just above.
  unnamedB->SetAsInteger(2);
  EXPECT_EQ(unnamedA->AsInteger(), 1);
  // Values copied in by name reach every item of the name.
  foreign->SetAsInteger(40);
  params.AssignValues(elsewhere);
  EXPECT_EQ(first->AsInteger(), 40);
  EXPECT_EQ(second->AsInteger(), 40);
  EXPECT_EQ(second->Name(), "low");
  // The first match takes over the source's spelling of the name, while the second keeps its own
  // and shares just the value.
  EXPECT_EQ(first->Name(), "LOW");
  params.CheckInvariants();
}

TEST(Collection, IdsStayDistinctThroughInsertsAndDeletes) {
  TParams params;
  for (int i = 0; i < 10; ++i) params.CreateParam(ftInteger, "P" + std::to_string(i), TParamType::ptInput);
  // Remembered so that the lookup below can show that the inserted item did not take over a freed
  // id.
  int id = params[3]->ID();
  params.Delete(3);
  params.Delete(0);
  params.Insert(2);
  params.CheckInvariants();
  EXPECT_EQ(params.FindItemID(id), nullptr);
  // Ten items less two deleted plus one inserted make 9, so the highest valid index is 8 and index
  // 9 must throw.
  EXPECT_EQ(params.Count(), 9);
  EXPECT_THROW(params.Items(9), std::out_of_range);
}

// A master-detail pair: the detail hears each master record change and is
// told when the master closes.
TEST(DataLinks, MasterLinkFollowsTheMastersRecord) {
  TVectorDataSet master(nullptr, {{"Id", ftInteger}});
  TVectorDataSet detail(nullptr, {{"Ref", ftInteger}});
  TDataSource source(nullptr);
  source.SetDataSet(&master);
  TMasterDataLink link(&detail);
  std::vector<std::int32_t> seen;
  int disabled = 0;
  // Reads the first field the link has resolved, so it depends on SetFieldNames having been given
  // a name the master knows.
  link.OnMasterChange = [&](TMasterDataLink& l) { seen.push_back(l.Fields().at(0)->AsInteger()); };
  link.OnMasterDisable = [&](TMasterDataLink&) { ++disabled; };
  link.SetDataSource(&source);
  detail.Open();
  master.Open();
  link.SetFieldNames("Id");
  for (int i = 1; i <= 3; ++i) {
    master.Append();
    master.FieldByName("Id")->SetAsInteger(i * 10);
    master.Post();
  }
  master.First();
  master.Next();
  ASSERT_FALSE(seen.empty());
  // First and Next lead to the second record, whose Id is 2 * 10. Just the last entry is compared,
  // because earlier steps add entries of their own.
  EXPECT_EQ(seen.back(), 20);
  // Setting up the link may already have raised this event, so the test compares the difference
  // and not the total.
  int disabledBefore = disabled;
  master.Close();
  EXPECT_EQ(disabled, disabledBefore + 1);
  link.SetFieldNames("Nope");  // closed: nothing to resolve yet
  link.SetFieldNames("Id");
  master.Open();
  // With the master open, names are resolved at once and an unknown one is reported here.
  EXPECT_THROW(link.SetFieldNames("Nope"), EDatabaseError);
  link.SetDataSource(nullptr);
}

TEST(DataLinks, SourceStateFollowsTheDataSetAndItsDeath) {
  // Held by a plain pointer because the test deletes the data set while the source still refers to
  // it.
  auto* dataSet = new TVectorDataSet(nullptr, {{"A", ftInteger}});
  TDataSource source(nullptr);
  std::vector<TDataSetState> states;
  source.OnStateChange = [&](TDataSource& s) { states.push_back(s.State()); };
  source.SetDataSet(dataSet);
  dataSet->Open();
  dataSet->Append();
  dataSet->Cancel();
  EXPECT_EQ(source.State(), TDataSetState::dsBrowse);
  // Attaching a closed data set adds no entry, since the state stays inactive. Opening passes
  // through a state of its own before browsing starts.
  std::vector<TDataSetState> expected = {TDataSetState::dsOpening, TDataSetState::dsBrowse, TDataSetState::dsInsert,
                                         TDataSetState::dsBrowse};
  EXPECT_EQ(states, expected);
  // A disabled source reports itself inactive although its data set is still open.
  source.SetEnabled(false);
  EXPECT_EQ(source.State(), TDataSetState::dsInactive);
  source.SetEnabled(true);
  delete dataSet;  // the source hears it and lets go
  EXPECT_EQ(source.DataSet(), nullptr);
  EXPECT_EQ(source.State(), TDataSetState::dsInactive);
}

TEST(DataLinks, ABlockReadIsAStateOfItsOwn) {
  TVectorDataSet dataSet(nullptr, {{"A", ftInteger}});
  dataSet.Open();
  for (int i = 0; i < 4; ++i) {
    dataSet.Append();
    dataSet.FieldByName("A")->SetAsInteger(i);
    dataSet.Post();
  }
  dataSet.First();
  // The block is larger than the four rows, so the loop also shows that reading stops at the end
  // of the data.
  dataSet.SetBlockReadSize(10);
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBlockRead);
  int sum = 0;
  while (!dataSet.Eof()) {
    sum += dataSet.FieldByName("A")->AsInteger();
    dataSet.Next();
  }
  // The values 0, 1, 2 and 3 add up to 6, so a skipped or repeated record would change the sum,
  // apart from the one holding 0.
  EXPECT_EQ(sum, 6);
  // A block size of zero ends the block read and returns to browsing.
  dataSet.SetBlockReadSize(0);
  EXPECT_EQ(dataSet.State(), TDataSetState::dsBrowse);
  dataSet.CheckInvariants();
}

// Stands in for a real connection: connected_ is all the state it has, and the log shows when the
// base class calls each hook.
class TProbeConnection : public TCustomConnection {
 public:
  using TCustomConnection::TCustomConnection;
  // Closes while DoDisconnect and the members it uses still exist; a base class destructor could
  // no longer reach this override.
  ~TProbeConnection() override { Close(); }
  bool failConnect = false;
  std::vector<std::string> log;

 protected:
  void DoConnect() override {
    log.push_back("DoConnect");
    // Throws before connected_ is set, so a failed attempt leaves the connection closed.
    if (failConnect) throw EDatabaseError("no way");
    connected_ = true;
  }
  void DoDisconnect() override {
    log.push_back("DoDisconnect");
    connected_ = false;
  }
  bool GetConnected() const override { return connected_; }

 private:
  bool connected_ = false;
};

TEST(Connection, ClientsHearConnectAndDisconnectInOrder) {
  TProbeConnection connection(nullptr);
  TVectorDataSet dataSet(nullptr, {{"A", ftInteger}});
  connection.BeforeConnect = [&](TCustomConnection&) { connection.log.push_back("BeforeConnect"); };
  connection.AfterDisconnect = [&](TCustomConnection&) { connection.log.push_back("AfterDisconnect"); };
  connection.RegisterClient(&dataSet, [&](bool connecting) {
    connection.log.push_back(connecting ? "client up" : "client down");
  });
  connection.Open();
  // Opening an open connection must do nothing, which is why the expected log holds a single
  // DoConnect.
  connection.Open();
  connection.Close();
  // Clients hear of a connection after it is made and of its end before it is cut, so they can
  // still use it while letting go.
  std::vector<std::string> expected = {"BeforeConnect", "DoConnect", "client up", "client down", "DoDisconnect",
                                       "AfterDisconnect"};
  EXPECT_EQ(connection.log, expected);
  EXPECT_EQ(connection.DataSetCount(), 1);
  connection.UnRegisterClient(&dataSet);
  EXPECT_EQ(connection.DataSetCount(), 0);
  connection.failConnect = true;
  EXPECT_THROW(connection.Open(), EDatabaseError);
  EXPECT_FALSE(connection.Connected());
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(ApplicationExceptions, HandlerSeesErrorsButNotAborts) {
  std::vector<std::string> seen;
  // The handler receives a stored exception and has to rethrow it to see its type and text.
  SetApplicationExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      seen.push_back(e.what());
    }
  });
  HandleApplicationException(std::make_exception_ptr(EDatabaseError("shown")));
  // An abort ends an action without a message, so it must not reach the handler and add a second
  // entry.
  HandleApplicationException(std::make_exception_ptr(EAbort()));
  // The handler refers to a local vector and would outlive it if it stayed installed.
  SetApplicationExceptionHandler(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "shown");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(Collection, AssignCopiesItemsOfTheSameKindOnly) {
  TParams source;
  source.CreateParam(ftInteger, "A", TParamType::ptInput)->SetAsInteger(7);
  source.CreateParam(ftString, "B", TParamType::ptOutput)->SetAsString("x");
  TParams copy;
  // Has to vanish: Assign replaces the old items instead of adding to them, so the count is 2 and
  // not 3.
  copy.CreateParam(ftFloat, "Old", TParamType::ptInput);
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy[0]->Name(), "A");
  EXPECT_EQ(copy[0]->AsInteger(), 7);
  EXPECT_EQ(copy[1]->ParamType(), TParamType::ptOutput);
  TFieldDefs defs(nullptr, nullptr);
  defs.Add("F", ftString, 9, true);
  TFieldDefs defsCopy(nullptr, nullptr);
  defsCopy.Assign(defs);
  EXPECT_EQ(defsCopy[0]->Size(), 9);
  EXPECT_TRUE(defsCopy[0]->Required());
  // Field definitions cannot fill parameters, and the mismatch is an error rather than an empty
  // result.
  EXPECT_THROW(copy.Assign(defs), EConvertError);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

class TDefWatchingDataSet : public TVectorDataSet {
 public:
  using TVectorDataSet::TVectorDataSet;
  ~TDefWatchingDataSet() override { Close(); }
  int defChanges = 0;
  // Does not call the base class, so it does nothing but count notifications.
  void DefChanged(TDefCollection* defs) override {
    (void)defs;
    ++defChanges;
  }
};

TEST(Definitions, OnlyOutsideChangesCountAsDefinitionChanges) {
  TDefWatchingDataSet dataSet(nullptr, {{"A", ftInteger}, {"B", ftString, 4}});
  dataSet.Open();  // fills the definitions itself
  EXPECT_EQ(dataSet.defChanges, 0);
  EXPECT_TRUE(dataSet.FieldDefs().Updated());
  dataSet.Close();
  dataSet.FieldDefs().Add("C", ftFloat);
  // One added definition gives exactly one notification, while those filled in by Open gave none.
  EXPECT_EQ(dataSet.defChanges, 1);
}

TEST(Definitions, FieldListsFollowTheirNames) {
  // Carries the place between calls. In "A; B ;;C" it moves from 0 to 2, 6, 7 and 8: each call
  // steps over one separator, trims blanks, and returns an empty name between the two adjacent
  // semicolons. At 8, the length of the text, the list is used up.
  std::size_t position = 0;
  EXPECT_EQ(ExtractFieldName("A; B ;;C", position), "A");
  EXPECT_EQ(ExtractFieldName("A; B ;;C", position), "B");
  EXPECT_EQ(ExtractFieldName("A; B ;;C", position), "");
  EXPECT_EQ(ExtractFieldName("A; B ;;C", position), "C");
  EXPECT_EQ(position, 8u);
  TVectorDataSet dataSet(nullptr, {{"A", ftInteger}, {"B", ftString, 4}});
  dataSet.Open();
  std::vector<TField*> list;
  // The result follows the order of the given names, not that of the data set, and ignores case.
  dataSet.GetFieldList(list, "b;a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->FieldName(), "B");
  EXPECT_THROW(dataSet.GetFieldList(list, "A;Z"), EDatabaseError);
}

// An item of another kind that knows how to fill a field definition.
class TForeignDef : public TNamedItem {
 public:
  // Returning false says that this item cannot fill the target. The assignment then fails with
  // EConvertError, as the parameter case in the test below shows.
  bool AssignTo(TCollectionItem& target) const override {
    auto* def = dynamic_cast<TFieldDef*>(&target);
    if (def == nullptr) return false;
    def->SetName(Name());
    def->SetDataType(ftWord);
    return true;
  }
};

class TForeignDefs : public TCollection {
 protected:
  std::unique_ptr<TCollectionItem> CreateItem() override { return std::make_unique<TForeignDef>(); }
};

TEST(Collection, AssignAsksTheSourceForOtherKinds) {
  TForeignDefs foreign;
  // The cast holds because CreateItem of this collection makes nothing but TForeignDef items.
  static_cast<TForeignDef*>(foreign.Add())->SetName("W");
  TFieldDefs defs(nullptr, nullptr);
  defs.Assign(foreign);
  ASSERT_EQ(defs.Count(), 1);
  EXPECT_EQ(defs[0]->Name(), "W");
  EXPECT_EQ(defs[0]->DataType(), ftWord);
  TParams params;
  // The source item knows how to fill a field definition but not a parameter, so its refusal
  // surfaces as a conversion error.
  EXPECT_THROW(params.Assign(foreign), EConvertError);
}

}  // namespace
}  // namespace korvel
