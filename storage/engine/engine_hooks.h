#pragma once

// The replaceable operations of the engine core: block cipher, buffer
// compression, full-text word filtering, custom functions, record triggers and
// record errors, and the database server's events. Each is a slot of the core
// holding a handler (an empty std::function means no handler); the core wraps
// each slot in one operation that runs the handler when one is installed and
// its built-in behaviour otherwise (see TDataEngine). Handlers run on the
// calling thread and must be safe to call from several threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blowfish.h"
#include "foundation/data_action.h"
#include "foundation/locale_collation.h"
#include "storage/format/table_format.h"

namespace korvel {

class TDataEngine;
class TDataSessionBase;
class TDataCursor;
class TDataDirectory;

// ---------------------------------------------------------------------------
// Cipher

// A keyed cipher with its running chain. Used by one thread at a time (its
// owner's). A crypto-init handler returns its own kind of context; the
// built-in operations use TBlowfishCipherContext.
class TCipherContext {
 public:
  virtual ~TCipherContext() = default;
};

class TBlowfishCipherContext final : public TCipherContext {
 public:
  TBlowfishContext Blowfish{};
};

using CryptoInitHandler =
    std::function<std::unique_ptr<TCipherContext>(std::span<const std::uint8_t> key)>;
// Enciphers or deciphers one 8-byte block in place.
using CryptoBlockHandler = std::function<void(TCipherContext& context, std::uint8_t* block)>;
using CryptoResetHandler = std::function<void(TCipherContext& context)>;

inline constexpr std::size_t kCipherBlockSize = 8;

// ---------------------------------------------------------------------------
// Compression

// Compresses a whole buffer at level 0..9.
using CompressHandler =
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> input, int level)>;
// Decompresses a whole buffer. The core refuses a result larger than its
// caller accepts.
using DecompressHandler =
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> input)>;

// ---------------------------------------------------------------------------
// Full text

// May replace the text to be indexed for a field.
using TextIndexFilterHandler = std::function<void(
    const std::string& tableName, const std::string& fieldName, std::string& textToIndex)>;
// May reject one word; include is true on entry.
using TextIndexTokenFilterHandler =
    std::function<void(const std::string& tableName, const std::string& fieldName,
                       const std::string& textIndexToken, bool& include)>;

// A 256-bit character set: bit n (byte n / 8, bit n % 8) set for code n.
using TTextCharSet = std::array<std::uint8_t, 32>;

inline bool CharInSet(const TTextCharSet& set, std::uint8_t c) {
  return (set[c >> 3] >> (c & 7)) & 1u;
}
inline void AddCharToSet(TTextCharSet& set, std::uint8_t c) {
  set[c >> 3] = static_cast<std::uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

// Characters of a word beyond this many are dropped.
inline constexpr std::size_t kMaxTextWordLength = 60;
// A word's occurrence count stops here.
inline constexpr std::uint32_t kMaxTextWordCount = 65535;

// The number a word list entry of SplitTextWords carries: its count in
// count mode, else the position of its first occurrence.
std::uint32_t TextWordNumber(const TLocaleStringList& words, int index);

// The 22 default stop words, in their fixed order.
const std::vector<std::string>& DefaultStopWords();
// Codes 1-32, 42-47, 58-62, 92 and 96.
TTextCharSet DefaultSpaceChars();
// Digits, letters, "_" and codes 128-254.
TTextCharSet DefaultIncludeChars();

// ---------------------------------------------------------------------------
// Custom functions

inline constexpr std::size_t kMaxCustomFunctions = 1023;
inline constexpr std::size_t kMaxCustomFunctionName = 128;
inline constexpr std::size_t kMaxCustomFunctionParams = 64;

struct TCustomFunctionParam {
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
};

// One declared function: name, result type and parameter types.
struct TCustomFunctionEntry {
  std::string Name;
  std::uint8_t ResultType = 0;
  std::uint8_t ResultSubType = 0;
  std::vector<TCustomFunctionParam> Params;
};

// The engine's table of declared functions, filled at engine start by the
// function-loader hook and emptied at stop. Entries keep their addresses
// while the engine runs, so callers may cache them.
class TCustomFunctionTable {
 public:
  explicit TCustomFunctionTable(TDataEngine& engine) : engine_(engine) {}
  TCustomFunctionTable(const TCustomFunctionTable&) = delete;
  TCustomFunctionTable& operator=(const TCustomFunctionTable&) = delete;

  // Appends an entry. A 1024th entry, a name longer than 128 characters or
  // more than 64 parameters raise KORVEL_SQLEXEC: nothing past the table's
  // room is ever accepted.
  void Add(TCustomFunctionEntry entry);
  std::size_t Count() const { return entries_.size(); }
  const TCustomFunctionEntry& At(std::size_t i) const { return *entries_.at(i); }
  // The first entry whose name equals name, ignoring letter case; nullptr
  // when there is none.
  const TCustomFunctionEntry* Find(std::string_view name) const;
  void Clear() { entries_.clear(); }

 private:
  TDataEngine& engine_;
  std::vector<std::unique_ptr<TCustomFunctionEntry>> entries_;
};

using LoadFunctionsHandler = std::function<void(TCustomFunctionTable& table)>;

// One call of a custom function, as the expression evaluator packs it.
struct TCustomFunctionCall {
  std::string FunctionName;  // upper case
  const TCustomFunctionEntry* Entry = nullptr;
  // One descriptor per parameter: number, name, type, subtype, size, scale
  // and the offset of its slot in ParamBuffer.
  std::span<const FieldDescriptor> Params;
  // Per parameter: a null-indicator byte (1 = value present), then its slot.
  std::span<const std::uint8_t> ParamBuffer;
  std::uint8_t ResultType = 0;  // the wanted result type
};

// Fills result with the value's bytes; an empty result is NULL.
using CustomFunctionHandler =
    std::function<void(const TCustomFunctionCall& call, std::vector<std::uint8_t>& result)>;

// ---------------------------------------------------------------------------
// Triggers and record errors

enum class TTriggerKind : std::uint8_t {
  tkBeforeInsert = 0,
  tkAfterInsert = 1,
  tkBeforeUpdate = 2,
  tkAfterUpdate = 3,
  tkBeforeDelete = 4,
  tkAfterDelete = 5,
};

struct TTriggerCall {
  TTriggerKind Kind;
  TDataSessionBase& Session;
  std::int32_t RecordNumber = 0;      // physical record number
  const std::uint8_t* OldRecord = nullptr;
  std::uint8_t* NewRecord = nullptr;  // a before-trigger may change it
  TDataCursor* Cursor = nullptr;
  TDataDirectory* Directory = nullptr;
};

using TriggerHandler = std::function<void(const TTriggerCall& call)>;

enum class TRecordErrorKind : std::uint8_t {
  rkInsert = 0,
  rkUpdate = 1,
  rkDelete = 3,
};


struct TRecordErrorCall {
  TRecordErrorKind Kind;
  TDataSessionBase& Session;
  std::exception_ptr Error;
  std::int32_t RecordNumber = 0;
  std::uint8_t* Record = nullptr;
  TDataCursor* Cursor = nullptr;
  TDataDirectory* Directory = nullptr;
};

using RecordErrorHandler = std::function<void(const TRecordErrorCall& call, TDataAction& action)>;

// ---------------------------------------------------------------------------
// Database server events

inline constexpr std::size_t kServerLogRecordSize = 416;
// Laid out by the server; the core only copies and clears it.
using TServerLogRecord = std::array<std::uint8_t, kServerLogRecordSize>;

// A value the host hands back at connect and the server keeps with the
// server session; logout may release it.
using TServerUserData = std::shared_ptr<void>;

// Result of a server procedure: the fields the handler returns and their
// values (a record parameter block).
struct TProcedureResult {
  std::uint16_t FieldCount = 0;
  std::vector<std::uint8_t> Descriptors;
  std::vector<std::uint8_t> Values;
};

using ServerNotifyHandler = std::function<void()>;
using ServerLogEventHandler = std::function<void(const TServerLogRecord& record)>;
using ServerLogCountHandler = std::function<void(std::int32_t& logCount)>;
using ServerLogRecordHandler =
    std::function<void(std::int32_t number, TServerLogRecord& record)>;
using ServerConnectHandler = std::function<void(bool isEncrypted, const std::string& connectAddress,
                                                TServerUserData& userData)>;
using ServerReconnectHandler = std::function<void(
    bool isEncrypted, const std::string& connectAddress, const TServerUserData& userData)>;
using ServerLoginHandler =
    std::function<void(const std::string& userName, const TServerUserData& userData)>;
using ServerLogoutHandler = std::function<void(TServerUserData& userData)>;
using ServerDisconnectHandler =
    std::function<void(const TServerUserData& userData, const std::string& lastConnectAddress)>;
using ServerScheduledEventHandler =
    std::function<void(const std::string& eventName, bool& completed)>;
using ServerProcedureHandler =
    std::function<void(TDataSessionBase& serverSession, const std::string& procedureName,
                       std::span<const std::uint8_t> params, TProcedureResult& result)>;

// ---------------------------------------------------------------------------
// Table versions

// Version bytes 0 to 6 are tables this engine knows.
bool IsValidTableVersion(std::uint8_t version);
// 0 "1.00", 1 "1.02", 2 "1.04", 3 "1.08", 4 "2.00", 5 "3.00", 6 "4.00"; else "".
std::string GetTableVersionText(std::uint8_t version);

}  // namespace korvel
