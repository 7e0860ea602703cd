// The administrator's requests of the admin port: users, databases and
// procedures with their rights entries, scheduled events, the general
// settings, the log, the main listener, clock, uptime, addresses and ports,
// and the data port's sessions. A failed check raises the engine error of
// the request with the name concerned; the dispatcher turns it into the
// error reply.
#include <algorithm>

#include "foundation/date_time.h"
#include "foundation/error_codes.h"
#include "server/config_body.h"
#include "server/connection_threads.h"
#include "server/data_server.h"
#include "storage/engine/engine_error.h"
#include "storage/engine/request_codes.h"

namespace korvel {

namespace {

// The procedure and event twins of the user and database errors.
constexpr ErrorCode kInvalidProcedure = 11299;
constexpr ErrorCode kNoProcedure = 11300;
constexpr ErrorCode kDuplicateProcedure = 11301;
constexpr ErrorCode kInvalidProcedureUser = 11302;
constexpr ErrorCode kNoProcedureUser = 11303;
constexpr ErrorCode kDuplicateProcedureUser = 11304;
constexpr ErrorCode kInvalidEvent = 11305;
constexpr ErrorCode kNoEvent = 11306;
constexpr ErrorCode kDuplicateEvent = 11307;

// Clients before this version send no per-user limit and get none back.
constexpr std::int64_t kVersionUserLimit = 40900;
// The floor of the idle time-out in seconds: REQUEST_MODIFYCONFIG raises anything lower to it, so
// 10 is stored as 60 while 300 stays 300.
constexpr std::uint16_t kMinimumIdleTimeout = 60;

// Being noreturn matters to the callers: the error cases of the database result switch carry no
// break because control cannot come back from here.
[[noreturn]] void Raise(ErrorCode code, TErrorContext context = {}) {
  throw EKORVELEngineError(code, context);
}

// Serves two kinds of error. A user error leaves the database empty; an error about a database's
// rights entry fills in both, with the entry's pattern standing in the user field.
TErrorContext UserContext(const std::string& user, const std::string& database = {}) {
  TErrorContext context;
  context.UserName = user;
  context.DatabaseName = database;
  return context;
}

TErrorContext DatabaseContext(const std::string& database) {
  TErrorContext context;
  context.DatabaseName = database;
  return context;
}

// For an error about a rights entry the pattern goes in as the user; errors about the procedure
// itself leave that field empty.
TErrorContext ProcedureContext(const std::string& procedure, const std::string& user = {}) {
  TErrorContext context;
  context.ProcedureName = procedure;
  context.UserName = user;
  return context;
}

TErrorContext EventContext(const std::string& event) {
  TErrorContext context;
  context.EventName = event;
  return context;
}

// Consulted for REQUEST_ADDDB only. Going through SameConfigName rather than == keeps the
// comparison the one used for configuration names.
bool ReservedDatabaseName(const std::string& name) {
  return SameConfigName(name, "Memory") || SameConfigName(name, "Remote_Query");
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

std::string TAdminThread::ReadText() {
  // The buffer's size is the limit: a longer block makes ReadRequestBlock raise
  // KORVEL_REMOTEINVREQUEST instead of being cut. The returned length ends the string, so no
  // terminator is needed, and an empty block gives an empty string.
  char text[wire::kMaxShortText];
  return std::string(text, ReadRequestBlock(text, sizeof text));
}

// ReadRequestBlock refuses a block larger than the capacity but accepts a shorter one, so the
// fixed-size readers must check the length themselves. Without the check an empty block would pass
// as the value 0.
std::uint8_t TAdminThread::ReadByte() {
  std::uint8_t value = 0;
  if (ReadRequestBlock(&value, 1) != 1) Raise(KORVEL_REMOTEINVREQUEST);
  return value;
}

// The block's bytes are copied straight into the value, so they are taken in the host's byte
// order. A one-byte block is refused rather than widened.
std::uint16_t TAdminThread::ReadUInt16() {
  std::uint16_t value = 0;
  if (ReadRequestBlock(&value, 2) != 2) Raise(KORVEL_REMOTEINVREQUEST);
  return value;
}

std::int32_t TAdminThread::ReadInt32() {
  std::int32_t value = 0;
  if (ReadRequestBlock(&value, 4) != 4) Raise(KORVEL_REMOTEINVREQUEST);
  return value;
}

double TAdminThread::ReadDouble() {
  double value = 0;
  if (ReadRequestBlock(&value, 8) != 8) Raise(KORVEL_REMOTEINVREQUEST);
  return value;
}

std::vector<std::string> TAdminThread::ReadList() {
  const std::int32_t count = ReadInt32();
  // Each entry needs at least its 4-byte length, so a count above a quarter of the payload cannot
  // be true: a 40-byte payload allows a claim of 10 at most. The bound uses the whole payload, not
  // what is left of it; a smaller false claim ends in ReadText, which raises once the blocks run
  // out.
  if (count < 0 || static_cast<std::size_t>(count) > RequestPayload().size() / 4) {
    Raise(KORVEL_REMOTEINVREQUEST);
  }
  std::vector<std::string> list;
  for (std::int32_t i = 0; i < count; ++i) list.push_back(ReadText());
  return list;
}

// Longer text is cut to kMaxShortText without an error, the same limit ReadText puts on incoming
// text.
void TAdminThread::WriteText(const std::string& text) {
  WriteReplyBlock(text.data(), std::min<std::size_t>(text.size(), wire::kMaxShortText));
}

// Writes the layout ReadList reads: a 4-byte count in a block of its own, then one block per name.
// An empty list is just the count 0.
void TAdminThread::WriteList(const std::vector<std::string>& list) {
  const auto count = static_cast<std::int32_t>(list.size());
  WriteReplyBlock(&count, 4);
  for (const std::string& name : list) WriteText(name);
}

// The code is set first because BeginReply starts the reply with whatever resultCode_ holds. Cases
// that can fail call this after their checks, so a raised error finds no half-written success
// reply.
void TAdminThread::BeginOk() {
  SetResultCode(0);
  BeginReply();
}

// ---------------------------------------------------------------------------
// Requests

bool TAdminThread::DispatchAdminRequest(std::uint16_t code) {
  // A case reads its parameters in wire order, does its work, calls BeginOk and writes the result
  // blocks; the shared PackReply at the end finishes the reply. Reordering reads or writes changes
  // the protocol, since blocks carry a length but no name.
  TDataServer& server = Server();
  TConfiguration& configuration = server.Configuration();
  const bool userLimit = ClientVersion() >= kVersionUserLimit;
  // Shared by adding and modifying; the caller has already read the name, which comes first. The
  // block order is the one REQUEST_GETEVENT writes, except that LastRun is not accepted from the
  // client.
  auto readEvent = [&](TConfigEvent& event) {
    event.Description = ReadText();
    event.Kind = ReadByte();
    // ekMonthly is the highest kind accepted; anything above it is refused before the rest of the
    // event is read.
    if (event.Kind > ekMonthly) Raise(KORVEL_REMOTEINVREQUEST);
    event.StartDate = ReadDouble();
    event.EndDate = ReadDouble();
    event.StartTime = ReadDouble();
    event.EndTime = ReadDouble();
    event.Interval = ReadUInt16();
    // The flags must fill the array exactly: a longer block is refused inside ReadRequestBlock, a
    // shorter one here.
    if (ReadRequestBlock(event.DayFlags.data(), 7) != 7) Raise(KORVEL_REMOTEINVREQUEST);
    event.DayCode = ReadByte();
    event.Weekday = ReadByte();
    if (ReadRequestBlock(event.MonthFlags.data(), 12) != 12) Raise(KORVEL_REMOTEINVREQUEST);
  };
  switch (code) {
    case REQUEST_SESSIONPARAMS:
      // The parameters of this request are not read; the client gets an empty success reply.
      BeginOk();
      break;
    case REQUEST_GETUSERNAMES:
      BeginOk();
      WriteList(configuration.GetUserNames());
      break;
    case REQUEST_ADDUSER:
    case REQUEST_MODIFYUSER: {
      // Each parameter is read in its own statement because C++ leaves the evaluation order of
      // function arguments open, and the reads must follow the order of the blocks.
      const std::string name = ReadText();
      const std::string password = ReadText();
      const std::string description = ReadText();
      const bool administrator = ReadByte() != 0;
      // The limit block is read only when the client's version says it was sent; otherwise 100 is
      // used, for a modify as well as for an add.
      const std::uint16_t maxConnections = userLimit ? ReadUInt16() : 100;
      if (code == REQUEST_ADDUSER) {
        // Only an add refuses an empty name as invalid. A modify passes it on, and a failure there
        // is reported as an unknown user.
        if (name.empty()) Raise(KORVEL_REMOTEINVUSER);
        if (!configuration.AddUser(name, password, maxConnections, administrator, description)) {
          Raise(KORVEL_REMOTEDUPUSER, UserContext(name));
        }
      } else if (!configuration.ModifyUser(name, password, maxConnections, administrator,
                                           description)) {
        Raise(KORVEL_REMOTENOUSER, UserContext(name));
      }
      BeginOk();
      break;
    }
    case REQUEST_DELETEUSER: {
      const std::string name = ReadText();
      if (!configuration.DeleteUser(name)) Raise(KORVEL_REMOTENOUSER, UserContext(name));
      BeginOk();
      break;
    }
    case REQUEST_GETUSER: {
      const std::string name = ReadText();
      TConfigUser user;
      if (!configuration.GetUser(name, user)) Raise(KORVEL_REMOTENOUSER, UserContext(name));
      BeginOk();
      WriteText(user.Password);
      WriteText(user.Description);
      // Flags travel as one byte, 1 or 0; on the way in, any nonzero byte counts as true.
      const std::uint8_t administrator = user.Administrator ? 1 : 0;
      WriteReplyBlock(&administrator, 1);
      // As the last block, the limit can be left out for older clients without moving the blocks
      // before it.
      if (userLimit) WriteReplyBlock(&user.MaxConnections, 2);
      break;
    }
    case REQUEST_GETDBNAMES:
      BeginOk();
      WriteList(configuration.GetDatabaseNames(GetSessionUserName(), false));
      break;
    case REQUEST_GETPROCNAMES:
      BeginOk();
      WriteList(configuration.GetProcedureNames(GetSessionUserName(), false));
      break;
    case REQUEST_ADDDB:
    case REQUEST_MODIFYDB: {
      const std::string name = ReadText();
      const std::string description = ReadText();
      const std::string directory = ReadText();
      // The empty name and the reserved names are refused for an add only, before the
      // configuration is touched.
      if (code == REQUEST_ADDDB && (name.empty() || ReservedDatabaseName(name))) {
        Raise(KORVEL_REMOTEINVDB, DatabaseContext(name));
      }
      const TAddDatabaseResult result = code == REQUEST_ADDDB
                                            ? configuration.AddDatabase(name, description, directory)
                                            : configuration.ModifyDatabase(name, description, directory);
      // Each outcome but kAdded raises and so never falls into the next case. A directory that
      // failed is reported with the same code as an invalid name.
      switch (result) {
        case TAddDatabaseResult::kAdded:
          break;
        case TAddDatabaseResult::kNameExists:
          Raise(KORVEL_REMOTEDUPDB, DatabaseContext(name));
        case TAddDatabaseResult::kUnknownName:
          Raise(KORVEL_REMOTENODB, DatabaseContext(name));
        case TAddDatabaseResult::kDirectoryFailed:
          Raise(KORVEL_REMOTEINVDB, DatabaseContext(name));
      }
      BeginOk();
      break;
    }
    case REQUEST_DELETEDB: {
      const std::string name = ReadText();
      if (!configuration.DeleteDatabase(name)) Raise(KORVEL_REMOTENODB, DatabaseContext(name));
      BeginOk();
      break;
    }
    case REQUEST_GETDB: {
      const std::string name = ReadText();
      std::string description;
      std::string directory;
      if (!configuration.GetDatabase(name, description, directory)) {
        Raise(KORVEL_REMOTENODB, DatabaseContext(name));
      }
      BeginOk();
      WriteText(description);
      WriteText(directory);
      break;
    }
    case REQUEST_GETDBUSERNAMES: {
      const std::string name = ReadText();
      std::vector<std::string> names;
      if (!configuration.GetDatabaseUserNames(name, names)) {
        Raise(KORVEL_REMOTENODB, DatabaseContext(name));
      }
      BeginOk();
      WriteList(names);
      break;
    }
    case REQUEST_ADDDBUSER:
    case REQUEST_MODIFYDBUSER:
    case REQUEST_DELETEDBUSER:
    case REQUEST_GETDBUSER: {
      const std::string database = ReadText();
      const std::string pattern = ReadText();
      std::uint32_t rights = 0;
      // Only add and modify carry a rights block. For the get, rights is where the configuration
      // puts its answer; the delete does not use it.
      if (code == REQUEST_ADDDBUSER || code == REQUEST_MODIFYDBUSER) {
        // Read as signed and cast back, which keeps the bits: a mask of 0x80000000 arrives as a
        // negative number and becomes 2147483648 again.
        rights = static_cast<std::uint32_t>(ReadInt32());
      }
      if (code == REQUEST_ADDDBUSER && pattern.empty()) Raise(KORVEL_REMOTEINVDBUSER);
      std::string description;
      std::string directory;
      // Called only to learn whether the database exists; the description and directory are
      // dropped. It lets a missing database be reported as such and not as a missing rights entry.
      if (!configuration.GetDatabase(database, description, directory)) {
        Raise(KORVEL_REMOTENODB, DatabaseContext(database));
      }
      bool done = false;
      if (code == REQUEST_ADDDBUSER) {
        // With the database known to exist, a failed add is reported as a duplicate right here.
        // That leaves a false done to mean "no such entry" for the other three requests.
        if (!configuration.AddDatabaseUser(database, pattern, rights)) {
          Raise(KORVEL_REMOTEDUPDBUSER, UserContext(pattern, database));
        }
        done = true;
      } else if (code == REQUEST_MODIFYDBUSER) {
        done = configuration.ModifyDatabaseUser(database, pattern, rights);
      } else if (code == REQUEST_DELETEDBUSER) {
        done = configuration.DeleteDatabaseUser(database, pattern);
      } else {
        done = configuration.GetDatabaseUser(database, pattern, rights);
      }
      if (!done) Raise(KORVEL_REMOTENODBUSER, UserContext(pattern, database));
      BeginOk();
      if (code == REQUEST_GETDBUSER) WriteReplyBlock(&rights, 4);
      break;
    }
    case REQUEST_ADDPROC:
    case REQUEST_MODIFYPROC: {
      const std::string name = ReadText();
      const std::string description = ReadText();
      if (code == REQUEST_ADDPROC) {
        // No context is given, as the name that would go into it is empty.
        if (name.empty()) Raise(kInvalidProcedure);
        if (!configuration.AddProcedure(name, description)) {
          Raise(kDuplicateProcedure, ProcedureContext(name));
        }
      } else if (!configuration.ModifyProcedure(name, description)) {
        Raise(kNoProcedure, ProcedureContext(name));
      }
      BeginOk();
      break;
    }
    case REQUEST_DELETEPROC: {
      const std::string name = ReadText();
      if (!configuration.DeleteProcedure(name)) Raise(kNoProcedure, ProcedureContext(name));
      BeginOk();
      break;
    }
    case REQUEST_GETPROC: {
      const std::string name = ReadText();
      std::string description;
      if (!configuration.GetProcedure(name, description)) Raise(kNoProcedure, ProcedureContext(name));
      BeginOk();
      WriteText(description);
      break;
    }
    case REQUEST_GETPROCUSERNAMES: {
      const std::string name = ReadText();
      std::vector<std::string> names;
      if (!configuration.GetProcedureUserNames(name, names)) {
        Raise(kNoProcedure, ProcedureContext(name));
      }
      BeginOk();
      WriteList(names);
      break;
    }
    case REQUEST_ADDPROCUSER:
    case REQUEST_MODIFYPROCUSER:
    case REQUEST_DELETEPROCUSER:
    case REQUEST_GETPROCUSER: {
      const std::string procedure = ReadText();
      const std::string pattern = ReadText();
      std::uint32_t rights = 0;
      if (code == REQUEST_ADDPROCUSER || code == REQUEST_MODIFYPROCUSER) {
        // Same path as the database rights: the mask is read only where the client sends one, and
        // the cast keeps its bits.
        rights = static_cast<std::uint32_t>(ReadInt32());
      }
      if (code == REQUEST_ADDPROCUSER && pattern.empty()) Raise(kInvalidProcedureUser);
      std::string description;
      // The description is not used; the call separates an unknown procedure from an unknown
      // rights entry before the entry is looked up.
      if (!configuration.GetProcedure(procedure, description)) {
        Raise(kNoProcedure, ProcedureContext(procedure));
      }
      bool done = false;
      if (code == REQUEST_ADDPROCUSER) {
        if (!configuration.AddProcedureUser(procedure, pattern, rights)) {
          Raise(kDuplicateProcedureUser, ProcedureContext(procedure, pattern));
        }
        done = true;
      } else if (code == REQUEST_MODIFYPROCUSER) {
        done = configuration.ModifyProcedureUser(procedure, pattern, rights);
      } else if (code == REQUEST_DELETEPROCUSER) {
        done = configuration.DeleteProcedureUser(procedure, pattern);
      } else {
        done = configuration.GetProcedureUser(procedure, pattern, rights);
      }
      if (!done) Raise(kNoProcedureUser, ProcedureContext(procedure, pattern));
      BeginOk();
      if (code == REQUEST_GETPROCUSER) WriteReplyBlock(&rights, 4);
      break;
    }
    case REQUEST_GETEVENTNAMES:
      BeginOk();
      WriteList(configuration.GetEventNames());
      break;
    case REQUEST_ADDEVENT:
    case REQUEST_MODIFYEVENT: {
      const std::string name = ReadText();
      TConfigEvent event;
      // The whole event is read before the name is checked, so a malformed event is reported as an
      // invalid request even when the name is empty too.
      readEvent(event);
      if (code == REQUEST_ADDEVENT) {
        if (name.empty()) Raise(kInvalidEvent);
        if (!configuration.AddEvent(name, event)) Raise(kDuplicateEvent, EventContext(name));
      } else if (!configuration.ModifyEvent(name, event)) {
        Raise(kNoEvent, EventContext(name));
      }
      BeginOk();
      break;
    }
    case REQUEST_DELETEEVENT: {
      const std::string name = ReadText();
      if (!configuration.DeleteEvent(name)) Raise(kNoEvent, EventContext(name));
      BeginOk();
      break;
    }
    case REQUEST_GETEVENT: {
      const std::string name = ReadText();
      TConfigEvent event;
      if (!configuration.GetEvent(name, event)) Raise(kNoEvent, EventContext(name));
      BeginOk();
      WriteText(event.Description);
      // The blocks from here on follow the order readEvent takes them in; a field added to one
      // must be added to the other at the same place.
      WriteReplyBlock(&event.Kind, 1);
      WriteReplyBlock(&event.StartDate, 8);
      WriteReplyBlock(&event.EndDate, 8);
      WriteReplyBlock(&event.StartTime, 8);
      WriteReplyBlock(&event.EndTime, 8);
      WriteReplyBlock(&event.Interval, 2);
      WriteReplyBlock(event.DayFlags.data(), 7);
      WriteReplyBlock(&event.DayCode, 1);
      WriteReplyBlock(&event.Weekday, 1);
      WriteReplyBlock(event.MonthFlags.data(), 12);
      // Sent last and outward only: a client that sends an event back must leave this block off.
      WriteReplyBlock(&event.LastRun, 8);
      break;
    }
    case REQUEST_MODIFYCONFIG: {
      TConfigSettings settings;
      settings.DenyLogins = ReadByte() != 0;
      settings.MaxConnections = ReadUInt16();
      // The new value is lifted to the minimum before it is stored, so REQUEST_GETCONFIG shows the
      // raised value and not the one the client sent.
      settings.IdleTimeout = std::max(ReadUInt16(), kMinimumIdleTimeout);
      settings.DeadSessionInterval = ReadUInt16();
      settings.DeadSessionExpires = ReadUInt16();
      settings.MaxDeadSessions = ReadUInt16();
      settings.TempDirectory = ReadText();
      // Two lists can follow each other because each starts with its own count.
      settings.AuthorizedAddresses = ReadList();
      settings.BlockedAddresses = ReadList();
      configuration.SetConfig(settings);
      // The interval is handed to the server as well as stored with the settings.
      server.SetSweepInterval(settings.DeadSessionInterval);
      BeginOk();
      break;
    }
    case REQUEST_GETCONFIG: {
      // A copy taken once, so every block of the reply comes from the same set of settings.
      const TConfigSettings settings = configuration.GetConfig();
      BeginOk();
      const std::uint8_t deny = settings.DenyLogins ? 1 : 0;
      WriteReplyBlock(&deny, 1);
      WriteReplyBlock(&settings.MaxConnections, 2);
      WriteReplyBlock(&settings.IdleTimeout, 2);
      WriteReplyBlock(&settings.DeadSessionInterval, 2);
      WriteReplyBlock(&settings.DeadSessionExpires, 2);
      WriteReplyBlock(&settings.MaxDeadSessions, 2);
      WriteText(settings.TempDirectory);
      WriteList(settings.AuthorizedAddresses);
      WriteList(settings.BlockedAddresses);
      break;
    }
    case REQUEST_GETLOGCOUNT: {
      const std::int32_t count = server.GetLogCount();
      BeginOk();
      WriteReplyBlock(&count, 4);
      break;
    }
    case REQUEST_GETLOGRECORD: {
      const std::int32_t number = ReadInt32();
      // Zeroed first, so bytes that GetLogRecord does not fill go out as zeros rather than as
      // leftovers of the stack.
      TServerLogRecord record{};
      server.GetLogRecord(number, record);
      BeginOk();
      WriteReplyBlock(record.data(), record.size());
      break;
    }
    case REQUEST_GETSERVERNAME:
      BeginOk();
      WriteText(server.Settings().ServerName);
      break;
    case REQUEST_GETSERVERDESC:
      BeginOk();
      WriteText(server.Settings().ServerDescription);
      break;
    case REQUEST_STARTSERVER:
      // The action comes before BeginOk, so an exception from it leaves no success reply begun;
      // the same holds for the stop.
      server.StartServer();
      BeginOk();
      break;
    case REQUEST_STOPSERVER:
      server.StopServer();
      BeginOk();
      break;
    case REQUEST_GETUPTIME: {
      const std::int64_t uptime = server.GetUptime();
      BeginOk();
      WriteReplyBlock(&uptime, 8);
      break;
    }
    case REQUEST_GETMEMORYUSAGE: {
      const std::int64_t zero = 0;
      BeginOk();
      WriteReplyBlock(&zero, 8);
      break;
    }
    case REQUEST_GETMAINPORT:
    case REQUEST_GETADMINPORT: {
      const std::int32_t port = code == REQUEST_GETMAINPORT ? server.MainPort() : server.AdminPort();
      BeginOk();
      WriteReplyBlock(&port, 4);
      break;
    }
    case REQUEST_GETMAINADDRESS:
      BeginOk();
      WriteText(server.Settings().MainAddress);
      break;
    case REQUEST_GETADMINADDRESS:
      BeginOk();
      WriteText(server.Settings().AdminAddress);
      break;
    case REQUEST_GETSESSIONS:
    case REQUEST_GETCONNECTEDSESSIONS: {
      const std::int32_t count =
          code == REQUEST_GETSESSIONS ? server.GetSessionCount() : server.GetConnectedCount();
      BeginOk();
      WriteReplyBlock(&count, 4);
      break;
    }
    case REQUEST_GETSESSIONINFO: {
      const std::int32_t number = ReadInt32();
      TSessionInfo info;
      // A number without a session is no error: the reply succeeds and its first block says
      // whether anything follows. With flag 0 that block is the whole reply; with 1, seven more
      // follow.
      const bool found = server.GetSessionInfo(number, info);
      BeginOk();
      const std::uint8_t flag = found ? 1 : 0;
      WriteReplyBlock(&flag, 1);
      if (found) {
        WriteReplyBlock(&info.SessionId, 4);
        WriteReplyBlock(&info.Created, 8);
        WriteReplyBlock(&info.LastChange, 8);
        WriteText(info.UserName);
        WriteText(info.RemoteAddress);
        const std::uint8_t encrypted = info.Encrypted ? 1 : 0;
        WriteReplyBlock(&encrypted, 1);
        WriteText(info.LastAddress);
      }
      break;
    }
    case REQUEST_DISCONNECTSESSION:
    case REQUEST_REMOVESESSION: {
      // The id travels as a signed block and is cast back without loss: 3000000000 arrives as
      // -1294967296 and becomes 3000000000 again.
      const auto id = static_cast<std::uint32_t>(ReadInt32());
      // An unknown id is answered with flag 0 under a success code, not with an engine error.
      const bool found = code == REQUEST_DISCONNECTSESSION ? server.DisconnectSessionById(id)
                                                           : server.RemoveSessionById(id);
      BeginOk();
      const std::uint8_t flag = found ? 1 : 0;
      WriteReplyBlock(&flag, 1);
      break;
    }
    case REQUEST_GETDATETIME: {
      const double now = server.Now();
      BeginOk();
      WriteReplyBlock(&now, 8);
      break;
    }
    case REQUEST_GETUTCDATETIME: {
      const double now = UtcNow();
      BeginOk();
      WriteReplyBlock(&now, 8);
      break;
    }
    default:
      // Returns before PackReply, so for an unknown code nothing has been read, begun or packed,
      // and the caller decides on the answer.
      return false;
  }
  // Reached by each case that ends in break. A raised error skips it, which leaves the reply to
  // whoever catches the error.
  PackReply();
  return true;
}

}  // namespace korvel
