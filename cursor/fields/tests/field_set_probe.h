#pragma once

// Reaches a field set's state so that a rule test can break it on purpose
// (the field set names this class its friend; nothing else uses it).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cursor/fields/cursor_field_set.h"

namespace korvel {

class TFieldSetProbe {
 public:
  static std::vector<TCursorFieldDef>& Defs(TCursorFieldSet& set) { return set.fieldDefs_; }
  static std::vector<TCursorFieldDef>& UserDefs(TCursorFieldSet& set) { return set.userDefs_; }
  static std::uint16_t& Count(TCursorFieldSet& set) { return set.fieldCount_; }
  static std::uint16_t& Size(TCursorFieldSet& set) { return set.recordSize_; }
  static std::vector<std::uint8_t>& Buffer(TCursorFieldSet& set, std::size_t i) {
    return set.recordBuffers_.at(i);
  }
  static void SetFlags(TCursorFieldSet& set, const TFieldFlags& flags) { set.SetFlags(flags); }
  // An edit in place the way the face makes one.
  static std::vector<TCursorFieldDef>& EditInPlace(TCursorFieldSet& set) {
    return set.MutableFieldDefs();
  }
  // The protected interface, for a set that is not a cursor's.
  static void Place(TCursorFieldSet& set, std::vector<TCursorFieldDef> defs,
                    std::uint16_t recordSize) {
    set.PlaceDefinitions(std::move(defs), recordSize, true);
  }
  static void PlaceUser(TCursorFieldSet& set, const std::vector<TUserField>& fields) {
    set.PlaceUserFields(fields);
  }
  static void Forget(TCursorFieldSet& set) {
    set.ForgetDefinitions();
    set.FreeRecordBuffers();
  }
};

}  // namespace korvel
