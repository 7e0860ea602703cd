/*
 * Builds sample data: a small claim table on disk, and an interchange text to run against it.
 * CreateClaimTable opens a session and database of its own, creates the table, closes it, then
 * reopens it through a cursor to append the rows. The text relies on the numbers and identifiers
 * in ExampleClaims, so a change to one may need a change to the other.
 */
#include "app/example_claims.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "components/korvel_database.h"
#include "components/korvel_session.h"
#include "cursor/core/data_cursor.h"
#include "storage/format/table_format.h"
#include "storage/table/data_table.h"

namespace korvel {

namespace {

constexpr std::uint16_t kPatientIdSize = 20;

FieldDescriptor Field(std::int16_t number, const std::string& name, std::uint8_t type, std::uint16_t size) {
  FieldDescriptor field;
  field.Number = number;
  field.Name = name;
  field.DataType = type;
  field.DeclaredSize = size;
  return field;
}

}  // namespace

std::vector<TExampleClaim> ExampleClaims() {
  return {{1001, "P1001"}, {1002, "P1002"}, {1003, "P1003"}, {2040, "Q77"}};
}

void CreateClaimTable(const std::string& directory, const std::vector<TExampleClaim>& claims) {
  // Counts across calls, so each call in the process gets its own session name: ExampleClaims1,
  // then ExampleClaims2.
  static std::atomic<int> sessions{0};
  TKORVELSession session(nullptr);
  session.SetSessionName("ExampleClaims" + std::to_string(++sessions));
  TKORVELDatabase database(&session);
  database.SetDatabaseName("ExampleClaims");
  database.SetDirectory(directory);
  database.Open();

  TTableDefinition definition;
  definition.Fields = {Field(1, "Number", field_type::kInteger, 0),
                       Field(2, "Patient ID", field_type::kString, kPatientIdSize)};
  IndexDescriptor primary;
  primary.Unique = true;
  primary.KeyFieldCount = 1;
  primary.FieldNumbers[0] = 1;
  std::uint32_t keySize = 0;
  if (SumKeySize(primary, definition.Fields, keySize) != KORVEL_NONE) {
    throw std::logic_error("the Claim table's key does not add up");
  }
  primary.KeySize = static_cast<std::uint16_t>(keySize);
  definition.PrimaryIndex = primary;

  TDataTable& table = database.Handle()->CreateTable("Claim", false, definition);
  database.Handle()->CloseTable(&table, false, false, false, false);

  {
    // The cursor goes before the database closes its directory.
    auto cursor = std::make_unique<TDataCursor>(*database.Handle());
    cursor->SetTableName("Claim");
    cursor->OpenCursor();
    // A rejected or failed row closes the cursor before the error goes on; rows appended before it
    // are not removed here.
    try {
      for (const TExampleClaim& claim : claims) {
        if (claim.patientId.size() > kPatientIdSize) throw std::invalid_argument("patient identifier too long");
        // A fresh zeroed buffer for each row keeps the bytes of one row's identifier out of the
        // next.
        std::vector<std::uint8_t> buffer(cursor->RecordSize(), 0);
        std::int32_t number = claim.number;
        cursor->SetFieldValue(1, buffer.data(), false, true, &number);
        cursor->SetFieldValue(2, buffer.data(), false, true, claim.patientId.c_str());
        cursor->AppendRecord(buffer.data(), true, false, false, false, true);
      }
    } catch (...) {
      cursor->CloseCursor();
      throw;
    }
    cursor->CloseCursor();
  }
  database.Close();
}

// Traced through Fix with the example table: 1001 becomes P1001 and its REF agrees, 2040 becomes
// Q77, 9999 and A17 stay, and 1002 becomes P1002, which REF*EA*P2002 contradicts. The 15 in SE
// counts the segments from ST to SE, both included, so adding or removing one there changes it.
std::string Example835Text() {
  const std::string isa =
      "ISA*00*          *00*          *ZZ*EXAMPLEPAYER   *ZZ*EXAMPLECLINIC  *261213*0900*^*00501*000000001*0*P*:~";
  // Fix reads the delimiters by position, so a slip in the padding would shift them; at 106
  // characters the component separator is the 105th and the terminator the last.
  if (isa.size() != 106) throw std::logic_error("the example ISA segment is not 106 characters");
  return isa +
         "GS*HP*EXAMPLEPAYER*EXAMPLECLINIC*20261213*0900*1*X*005010X221A1~"
         "ST*835*0001~"
         "BPR*I*430*C*ACH*CCP*01*999999999*DA*123456*1512345678**01*999988880*DA*98765*20261213~"
         "TRN*1*12345*1512345678~"
         "N1*PR*EXAMPLE PAYER~"
         "CLP*1001*1*150*100**12*ABC123~"
         "NM1*QC*1*DOE*JANE~"
         "REF*EA*P1001~"
         "CLP*2040*1*90*60**12*ABC124~"
         "NM1*QC*1*ROE*RICHARD~"
         "CLP*9999*1*50*0**12*ABC125~"
         "CLP*A17*1*80*80**12*ABC126~"
         "CLP*1002*1*200*150**12*ABC127~"
         "NM1*QC*1*POE*MARY~"
         "REF*EA*P2002~"
         "SE*15*0001~"
         "GE*1*1~"
         "IEA*1*000000001~";
}

}  // namespace korvel
