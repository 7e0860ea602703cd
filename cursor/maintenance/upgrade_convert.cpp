/*
 * Converts decoded definitions, record images and BLOB block headers of an old table to the
 * current format, working on values in memory only. Definitions come first, because
 * TRecordUpgrader is built from the old and the new field lists and pairs them by position.
 * CheckLayout has to pass before Convert is called, since ConvertField reads and writes at the
 * field offsets without testing them again. Record references and block links both go through
 * OldBlobPositionToBlock, so the two sides of a chain agree on block numbers.
 */
#include "cursor/maintenance/upgrade_convert.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cursor/maintenance/upgrade_defaults.h"
#include "cursor/tables/table_definitions.h"
#include "foundation/convert.h"
#include "foundation/native_value.h"
#include "foundation/sql_literals.h"
#include "storage/format/little_endian.h"

namespace korvel {
namespace {

constexpr const char* kReservedFieldNames[] = {"RecordID", "RecordHash"};

std::string CutTo(std::string text, std::size_t room) {
  if (text.size() > room) text.resize(room);
  return text;
}

bool IsReservedFieldName(const std::string& name) {
  // Only the comparison uses the trimmed name; a rename puts the underscore before the name as it
  // stands.
  const std::string trimmed = TrimDefinitionName(name, kFieldNameLength);
  return std::any_of(std::begin(kReservedFieldNames), std::end(kReservedFieldNames),
                     [&](const char* reserved) { return SameName(trimmed, reserved); });
}

// Old records start with status, link and RecordID; the RecordHash came
// with the current version.
constexpr std::uint32_t kOldRecordPrefixSize = kRecordHashOffset;

// A field's has-value byte and `size` value bytes at `offset` lie inside a
// record of `recordSize` bytes, after its prefix.
bool FitsRecord(std::uint32_t offset, std::uint32_t size, std::uint32_t recordSize,
                std::uint32_t prefixSize) {
  // The sum is made in 64 bits because a damaged offset could wrap in 32: offset 4294967290 with
  // size 10 would give 5 and seem to fit. The extra 1 is the has-value byte.
  return offset >= prefixSize && std::uint64_t{offset} + size + 1u <= recordSize;
}

}  // namespace

// With an old block size of 500, offset 1512 lies 1000 bytes past the first block at 512, and 1000
// / 500 + 1 gives block 3. Offset 700 is 188 bytes past it, not a multiple of 500, and is refused.
// On failure `block` is left at 0, so the caller must look at the result to tell a bad position
// from an empty one.
bool OldBlobPositionToBlock(std::uint8_t version, std::int64_t position, std::int32_t oldBlockSize,
                            std::int32_t blockCount, std::int32_t& block) {
  block = 0;
  // Tested before the block count, so that an empty reference still converts when the BLOB file
  // has no blocks.
  if (position == 0) return true;
  if (blockCount <= 0) return false;
  if (version >= kFirstBlockNumberVersion) {
    if (position < 1 || position > blockCount) return false;
    block = static_cast<std::int32_t>(position);
    return true;
  }
  // Keeps the divisor below from being zero and the distance from being negative.
  if (oldBlockSize <= 0 || position < kOldFirstBlobBlockOffset) return false;
  const std::int64_t distance = position - kOldFirstBlobBlockOffset;
  if (distance % oldBlockSize != 0) return false;
  const std::int64_t number = distance / oldBlockSize + 1;
  // Compared in 64 bits, before the number is narrowed.
  if (number > blockCount) return false;
  block = static_cast<std::int32_t>(number);
  return true;
}

std::string ReservedFieldNameLine(const std::string& oldName, const std::string& newName) {
  return "Field name '" + oldName + "' is a reserved field name and has been changed to '" +
         newName + "'";
}

// Keeps the order and the numbers of the old fields: the record upgrader pairs the lists by
// position, and index definitions refer to fields by number. New lines are appended to
// `renameLines`; what it already holds stays.
std::vector<FieldDescriptor> UpgradeFieldDefinitions(std::uint8_t version,
                                                     std::span<const FieldDescriptor> oldFields,
                                                     std::vector<std::string>& renameLines) {
  std::vector<FieldDescriptor> fields;
  fields.reserve(oldFields.size());
  for (const FieldDescriptor& old : oldFields) {
    FieldDescriptor field;
    field.Number = old.Number;
    field.Name = CutTo(old.Name, kFieldNameLength);
    field.Description = CutTo(old.Description, kDescriptionLength);
    field.DataType = old.DataType;
    field.SubType = old.SubType;
    field.DeclaredSize = old.DeclaredSize;
    field.DeclaredDecimals = old.DeclaredDecimals;
    field.Required = old.Required;
    field.CharCase = version >= kFirstCharCaseVersion ? old.CharCase : 0;
    field.DefaultValue = old.DefaultValue;
    field.MinValue = old.MinValue;
    field.MaxValue = old.MaxValue;
    field.BlobCompression = 0;
    if (field.DataType == field_type::kBlob && field.SubType != field_subtype::kNone &&
        field.SubType != field_subtype::kMemo && field.SubType != field_subtype::kGraphic) {
      field.SubType = field_subtype::kNone;
    }
    // The value texts are parsed at full length and cut only afterwards, so the parser does not
    // see a shortened text and its result still keeps to the length limit.
    if (version < kFirstBlockNumberVersion) {
      field.DefaultValue = ParseDefaultValue(field.DefaultValue, field.DataType);
      field.MinValue = ParseDefaultValue(field.MinValue, field.DataType);
      field.MaxValue = ParseDefaultValue(field.MaxValue, field.DataType);
    }
    field.DefaultValue = CutTo(field.DefaultValue, kValueTextLength);
    field.MinValue = CutTo(field.MinValue, kValueTextLength);
    field.MaxValue = CutTo(field.MaxValue, kValueTextLength);
    if (IsReservedFieldName(field.Name)) {
      const std::string renamed = CutTo("_" + field.Name, kFieldNameLength);
      // The line has to be built before field.Name is replaced, as it quotes the old name.
      renameLines.push_back(ReservedFieldNameLine(field.Name, renamed));
      field.Name = renamed;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

IndexDescriptor UpgradeIndexDefinition(const IndexDescriptor& old) {
  IndexDescriptor index;
  index.Name = CutTo(old.Name, kIndexNameLength);
  index.Descending = old.Descending;
  index.CaseInsensitive = old.CaseInsensitive;
  index.Unique = old.Unique;
  index.Compression = old.Compression;
  index.KeyFieldCount = old.KeyFieldCount;
  index.FieldNumbers = old.FieldNumbers;
  // One old flag covered the whole index, so it is spread over the entire array, including entries
  // beyond KeyFieldCount.
  if (old.Descending) index.FieldDescending.fill(1);
  return index;
}

// ---------------------------------------------------------------------------
// Records

TRecordUpgrader::TRecordUpgrader(std::uint8_t version, std::span<const FieldDescriptor> oldFields,
                                 std::uint32_t oldRecordSize,
                                 std::span<const FieldDescriptor> newFields,
                                 std::uint32_t newRecordSize, std::int32_t oldBlobBlockSize,
                                 std::int32_t blobBlockCount)
    : version_(version),
      oldFields_(oldFields.begin(), oldFields.end()),
      oldRecordSize_(oldRecordSize),
      newFields_(newFields.begin(), newFields.end()),
      newRecordSize_(newRecordSize),
      oldBlobBlockSize_(oldBlobBlockSize),
      blobBlockCount_(blobBlockCount) {
  // Convert spaces BLOB ids by this count, so it must match the running number that Convert gives
  // to the BLOB fields of the same list.
  for (const FieldDescriptor& field : newFields_) {
    if (field.DataType == field_type::kBlob) ++blobFieldCount_;
  }
}

ErrorCode TRecordUpgrader::CheckLayout(std::string& fieldName) const {
  // Equal lengths are needed before the loop, which uses one index for both lists. `fieldName`
  // stays untouched here, as no single field is to blame.
  if (oldFields_.size() != newFields_.size() || oldRecordSize_ < kOldRecordPrefixSize) {
    return KORVEL_HEADERCORRUPT;
  }
  for (std::size_t i = 0; i < oldFields_.size(); ++i) {
    const FieldDescriptor& old = oldFields_[i];
    const FieldDescriptor& field = newFields_[i];
    // The old value must hold what the conversion reads of it.
    std::uint32_t needed = 0;
    // ConvertField reads a fixed number of bytes for these two types whatever StoredSize says, so
    // a shorter old field is refused. Other values are copied by stored size and need no minimum.
    if (version_ < kFirstBlockNumberVersion && field.DataType == field_type::kBlob) {
      needed = kOldBlobReferenceSize;
    } else if (version_ < kFirstBlockNumberVersion && field.DataType == field_type::kBcd) {
      needed = kOldBcdSize;
    }
    if (!FitsRecord(old.Offset, old.StoredSize, oldRecordSize_, kOldRecordPrefixSize) ||
        old.StoredSize < needed ||
        !FitsRecord(field.Offset, field.StoredSize, newRecordSize_, kRecordPrefixSize)) {
      fieldName = old.Name;
      return KORVEL_HEADERCORRUPT;
    }
  }
  return KORVEL_NONE;
}

ErrorCode TRecordUpgrader::Convert(std::int32_t n, std::int32_t recordCount,
                                   std::span<const std::uint8_t> old, std::span<std::uint8_t> out,
                                   std::string& fieldName) const {
  if (old.size() < oldRecordSize_ || out.size() < newRecordSize_) return KORVEL_FILECORRUPT;
  // Later steps rely on the zeros: a null BCD writes no value bytes, and a value shorter than its
  // new room leaves the rest as it is.
  std::fill(out.begin(), out.begin() + newRecordSize_, std::uint8_t{0});
  RecordPrefix prefix;
  prefix.Status = old[kRecordStatusOffset] == kRecordInUse ? kRecordInUse : kRecordFree;
  const std::int32_t link = le::LoadI32(old.data() + kRecordLinkOffset);
  if (prefix.Status == kRecordInUse) {
    prefix.Link = n;
  } else {
    // Among 10 records, free record 4 keeps a link to 7, while a link to 12 or to itself becomes 0
    // and ends the free chain there.
    prefix.Link = link >= 1 && link <= recordCount && link != n ? link : 0;
  }
  prefix.RecordID = le::LoadI32(old.data() + kRecordIdOffset);
  prefix.Encode(out.data());

  std::int32_t blobNumber = 0;
  for (std::size_t i = 0; i < newFields_.size(); ++i) {
    // Counts null BLOB fields too, so a field's id depends only on its place and not on what the
    // record holds.
    if (newFields_[i].DataType == field_type::kBlob) ++blobNumber;
    if (const ErrorCode code = ConvertField(i, n, blobNumber, old, out); code != KORVEL_NONE) {
      fieldName = newFields_[i].Name;
      return code;
    }
  }
  return KORVEL_NONE;
}

ErrorCode TRecordUpgrader::ConvertField(std::size_t i, std::int32_t n, std::int32_t blobNumber,
                                        std::span<const std::uint8_t> old,
                                        std::span<std::uint8_t> out) const {
  const FieldDescriptor& from = oldFields_[i];
  const FieldDescriptor& to = newFields_[i];
  const std::uint8_t* source = old.data() + from.Offset;
  std::uint8_t* target = out.data() + to.Offset;
  target[0] = source[0];
  const bool oldForm = version_ < kFirstBlockNumberVersion;

  if (oldForm && to.DataType == field_type::kBcd) {
    // The value bytes of a null field are not looked at, so leftovers in them cannot fail the
    // record.
    if (source[0] == 0) return KORVEL_NONE;
    const auto scaled = static_cast<std::int64_t>(le::Load64(source + 1));
    TBcd bcd;
    // The conversion can fail by returning false or by throwing; both become the same error code.
    try {
      if (!TryCurrencyToBcd(to.StoredDecimals, bcd, ScaledIntToCurrency(scaled))) {
        return KORVEL_FILECORRUPT;
      }
    } catch (const EConvertError&) {
      return KORVEL_FILECORRUPT;
    }
    StoreBcd(target + 1, bcd);
    return KORVEL_NONE;
  }

  // Runs without regard to the has-value byte: a null field with offset 0 gets block 0 and still
  // receives its id.
  if (oldForm && to.DataType == field_type::kBlob) {
    const std::int32_t offset = le::LoadI32(source + 1);
    std::int32_t block = 0;
    if (!OldBlobPositionToBlock(version_, offset, oldBlobBlockSize_, blobBlockCount_, block)) {
      block = -1;
    }
    // With 3 BLOB fields, record 1 owns ids 1 to 3 and the second BLOB of record 2 gets (2 - 1) x
    // 3 + 2 = 5. The product is made in 64 bits so that the limit can be tested before narrowing:
    // record 715827883 still fits its first BLOB, at 2147483647, but not its second.
    const std::int64_t id = std::int64_t{n - 1} * blobFieldCount_ + std::int64_t{blobNumber};
    if (id > INT32_MAX) return KORVEL_INTERNALLIMIT;
    BlobReference reference;
    reference.FirstBlock = block;
    reference.BlobID = static_cast<std::int32_t>(id);
    reference.Encode(target + 1);
    return KORVEL_NONE;
  }

  // From kFirstBlockNumberVersion on, BCD and BLOB values come this way too and are copied byte
  // for byte. The smaller size bounds both the read and the write.
  std::memcpy(target + 1, source + 1, std::min(from.StoredSize, to.StoredSize));
  if (to.DataType == field_type::kInteger && to.SubType == field_subtype::kAutoInc) {
    target[0] = 1;
  }
  return KORVEL_NONE;
}

void TRecordUpgrader::CheckInvariants() const {
  if (oldFields_.size() != newFields_.size()) {
    throw std::logic_error("record upgrader: the field lists differ in length");
  }
  std::string name;
  // The name is empty when the old record is too short for its prefix, since no field was reached.
  if (CheckLayout(name) != KORVEL_NONE) {
    throw std::logic_error("record upgrader: field outside its record: " + name);
  }
  const auto blobs = std::count_if(newFields_.begin(), newFields_.end(), [](const auto& field) {
    return field.DataType == field_type::kBlob;
  });
  if (blobs != blobFieldCount_) throw std::logic_error("record upgrader: BLOB field count");
}

// ---------------------------------------------------------------------------
// BLOB blocks

BlobBlockHeader UpgradeBlobBlockHeader(std::uint8_t version, const BlobBlockHeader& old,
                                       std::int32_t n, std::int32_t oldBlockSize,
                                       std::int32_t blockCount, std::uint32_t payloadLimit) {
  // The lambda gives 0 both for a position without a block and for a link back to block n, which
  // would make a reader circle on one block.
  auto link = [&](std::int32_t raw) {
    std::int32_t block = 0;
    if (!OldBlobPositionToBlock(version, raw, oldBlockSize, blockCount, block) || block == n) {
      return 0;
    }
    return block;
  };
  BlobBlockHeader header;
  header.PriorBlock = link(old.PriorBlock);
  header.NextBlock = link(old.NextBlock);
  // The limit is applied before narrowing to 16 bits. If the cut leaves a chain short of its
  // BlobSize, ReadChain refuses it and the chain is not repacked.
  header.UsedBytes =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(old.UsedBytes, payloadLimit));
  header.BlobID = old.BlobID;
  header.BlobSize = std::max(old.BlobSize, 0);
  return header;
}

}  // namespace korvel
