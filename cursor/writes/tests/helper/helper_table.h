#pragma once

// The table the helper processes write (append_helper_main.cpp beside this
// header): a unique primary index on Id, a unique index "ByName" on Name
// and a non-unique one "ByCode" on Code, so every append checks and writes
// three trees; and the row a helper writes for an Id.

#include <cstdint>
#include <string>
#include <vector>

#include "cursor/indexes/tests/index_table_fixture.h"

namespace korvel::testing {

class HelperTableFixture : public IndexTableFixture {
 protected:
  // Makes the table and closes it: the helpers open it shared, and this
  // process reads it afterwards.
  void SetUp() override {
    Create(Definition("", {1}, true),
           {Definition("ByName", {2}, true), Definition("ByCode", {3}, false)});
    cursor_->CloseCursor(false);
    cursor_.reset();
  }

  // The Name a helper gives an Id.
  static std::string HelperNameOf(std::int32_t id) { return "N" + std::to_string(id); }

  // A row with the Id, the name and the Code a helper gives the Id.
  static std::vector<std::uint8_t> RowImage(TDataCursor& cursor, std::int32_t id,
                                            const std::string& name) {
    std::vector<std::uint8_t> image(cursor.RecordSize(), 0);
    const std::int32_t code = id % 37;
    cursor.SetFieldValue(1, image.data(), false, true, &id);
    cursor.SetFieldValue(2, image.data(), false, true, name.c_str());
    cursor.SetFieldValue(3, image.data(), false, true, &code);
    return image;
  }
  // The helper's own row for an Id.
  static std::vector<std::uint8_t> RowImage(TDataCursor& cursor, std::int32_t id) {
    return RowImage(cursor, id, HelperNameOf(id));
  }

  static std::int32_t IdOf(TDataCursor& cursor, const std::uint8_t* image) {
    std::int32_t id = 0;
    bool isNull = false;
    cursor.GetFieldValue(1, image, isNull, &id);
    return id;
  }
};

}  // namespace korvel::testing
