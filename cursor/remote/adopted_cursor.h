#pragma once

// Taking over a server cursor that exists already: the result cursor of a
// statement, which the server opened and lends to the client by its handle
// (docs/formats/protocol.md, decisions 37 and 38). The client reads the
// cursor block of the reply, then makes its cursor as usual while an
// adoption is pending on its thread: the client cursor (TRemoteCursor) made
// then takes the handle instead of creating a server cursor (no 140), and
// its first Open takes the information read instead of sending 150. Its
// close and free go to the server as for any cursor; the server only lets
// go of the handle.

#include <cstdint>
#include <memory>
#include <string>

#include "cursor/remote/remote_table_definitions.h"
#include "wire/cursor_blocks.h"
#include "wire/param_reader.h"

namespace korvel {

class TDataDirectory;

struct TAdoptedCursor {
  std::int32_t Handle = 0;
  std::string Table;
  std::shared_ptr<const TRemoteTableDefinitions> Definitions;
  wire::TCursorStateReply State;
  std::uint8_t IndexSlot = 255;
  // wire::DefinitionsStamp of the definitions as they came; the held
  // stamp when none came and the held definitions were taken.
  std::uint64_t DefinitionsStamp = 0;
};

// Definitions the client holds from a statement's last result, and their
// stamp.
struct THeldDefinitions {
  std::shared_ptr<const TRemoteTableDefinitions> Definitions;
  std::uint64_t Stamp = 0;
};

// Reads the cursor block: int32 handle, table name, four open-flag bytes,
// the definitions byte and the definitions (kept for the directory, as an
// open's are), the state and the index slot. Without definitions the held
// ones are taken when given, else the directory's of that table. A block
// that overruns or contradicts itself raises wire::EWireError (15002).
TAdoptedCursor ReadAdoptedCursor(TDataDirectory& directory, wire::TParamReader& reader,
                                 const THeldDefinitions* held = nullptr);

// While it lives, the next client cursor made on this thread for the
// directory takes over the adopted server cursor. An adoption no cursor
// took is dropped with the scope.
class TCursorAdoption {
 public:
  TCursorAdoption(TDataDirectory& directory, TAdoptedCursor adopted);
  ~TCursorAdoption();
  TCursorAdoption(const TCursorAdoption&) = delete;
  TCursorAdoption& operator=(const TCursorAdoption&) = delete;
  // True once a client cursor took it.
  bool Taken() const;
};

}  // namespace korvel
