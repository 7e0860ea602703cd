/*
 * Routes engine work to callbacks the application may install: ciphering, compression, text
 * indexing, custom functions, triggers and server events. With no callback set, ciphering,
 * compression and text filtering fall back to built-in behaviour, while the event methods do
 * nothing or hand back defaults. Cipher state lives in a context that InitCrypto makes and the
 * block, buffer and reset methods share, so a key must be set up first. Trigger, record-error and
 * procedure handlers run with the session's trigger mode switched on. Server callbacks run only
 * when the engine acts as a server.
 */
#include "storage/engine/engine_hooks.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "foundation/compression.h"
#include "foundation/locale_collation.h"
#include "storage/engine/data_engine.h"

namespace korvel {
namespace {

constexpr std::size_t kMaxHookName = 255;

std::string HookName(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxHookName)));
}

// A context from a custom init hook arrives here when the matching block or reset hook is not
// installed. The checked cast then throws instead of treating foreign memory as Blowfish state, so
// custom hooks that use their own context type have to be installed as a set.
TBlowfishContext& BuiltInCipher(TCipherContext& context) {
  auto* blowfish = dynamic_cast<TBlowfishCipherContext*>(&context);
  if (blowfish == nullptr) {
    throw std::invalid_argument("the cipher context was not made by the built-in cipher");
  }
  return blowfish->Blowfish;
}

// Restores a session's trigger mode on every way out of a handler call.
class TTriggerModeScope {
 public:
  // The old mode is read in the initialiser list, before the body switches it on. If
  // restoreOnlyIfNew is true and the mode was already on, restore_ becomes false, and a nested
  // call leaves the mode on for the outer handler. If it is false, the mode is off afterwards
  // whatever it was before.
  TTriggerModeScope(TDataSessionBase& session, bool restoreOnlyIfNew)
      : session_(session), restore_(!restoreOnlyIfNew || !session.TriggerMode()) {
    session_.SetTriggerMode(true);
  }
  ~TTriggerModeScope() {
    if (restore_) session_.SetTriggerMode(false);
  }
  TTriggerModeScope(const TTriggerModeScope&) = delete;
  TTriggerModeScope& operator=(const TTriggerModeScope&) = delete;

 private:
  TDataSessionBase& session_;
  bool restore_;
};

// A word count or position rides in the list entry's object slot.
void* NumberObject(std::uint32_t n) {
  // The number itself becomes the pointer value: nothing is allocated or freed, and the slot must
  // not be dereferenced. TextWordNumber reverses this.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(n));
}

}  // namespace

// ---------------------------------------------------------------------------
// Defaults and version helpers

const std::vector<std::string>& DefaultStopWords() {
  static const std::vector<std::string> words = {
      "A",  "AN", "AND", "BE", "FOR",  "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
      "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  return words;
}

// Bytes that end a word. Some punctuation is in neither this set nor the include set; the
// apostrophe (39) is one, so SplitTextWords drops it without ending the word and "don't" is
// indexed as "dont".
TTextCharSet DefaultSpaceChars() {
  TTextCharSet set{};
  for (int c = 1; c <= 32; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  for (int c = 42; c <= 47; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  for (int c = 58; c <= 62; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  AddCharToSet(set, 92);
  AddCharToSet(set, 96);
  return set;
}

TTextCharSet DefaultIncludeChars() {
  TTextCharSet set{};
  for (int c = '0'; c <= '9'; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  for (int c = 'A'; c <= 'Z'; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  AddCharToSet(set, '_');
  // High bytes count as word characters, which keeps non-ASCII text in the index; 255 is left out.
  for (int c = 128; c <= 254; ++c) AddCharToSet(set, static_cast<std::uint8_t>(c));
  return set;
}

// The meaning depends on how SplitTextWords filled the list: an occurrence count in count mode,
// otherwise the zero-based byte offset of the word's first occurrence.
std::uint32_t TextWordNumber(const TLocaleStringList& words, int index) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(words.GetObject(index)));
}

// The limit has to match the text table in GetTableVersionText, whose seven entries cover versions
// 0 to 6.
bool IsValidTableVersion(std::uint8_t version) { return version <= 6; }

std::string GetTableVersionText(std::uint8_t version) {
  static const char* const texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  // The bound comes from the array itself, so version 3 gives "1.08" and version 7 gives an empty
  // text instead of reading past the end.
  return version < std::size(texts) ? texts[version] : "";
}

// ---------------------------------------------------------------------------
// Custom-function table

void TCustomFunctionTable::Add(TCustomFunctionEntry entry) {
  std::string problem;
  // Shortened for the messages only; the stored entry keeps its full name.
  const std::string name = entry.Name.substr(0, 60);
  // The limits are written out in the message texts, so a changed constant needs its text changed
  // as well.
  if (entries_.size() >= kMaxCustomFunctions) {
    problem = "Too many custom functions declared, '" + name + "' exceeds the limit of 1023";
  } else if (entry.Name.size() > kMaxCustomFunctionName) {
    problem = "The custom function name '" + name + "...' is longer than 128 characters";
  } else if (entry.Params.size() > kMaxCustomFunctionParams) {
    problem = "The custom function '" + name + "' has more than 64 parameters";
  }
  if (!problem.empty()) engine_.RaiseDataEngineError(KORVEL_SQLEXEC, {.DetailText = problem});
  // Each entry has its own allocation, so a pointer returned by Find stays valid while the vector
  // grows, until that entry is removed. Repeated names are accepted here, and Find returns the one
  // added first.
  entries_.push_back(std::make_unique<TCustomFunctionEntry>(std::move(entry)));
}

const TCustomFunctionEntry* TCustomFunctionTable::Find(std::string_view name) const {
  auto sameName = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Compares byte by byte without regard to case, under locale 0. The unsigned cast keeps
      // bytes above 127 from turning negative.
      if (LocaleUpperChar(0, static_cast<unsigned char>(a[i])) !=
          LocaleUpperChar(0, static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const auto& entry : entries_) {
    if (sameName(entry->Name, name)) return entry.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Cipher

std::unique_ptr<TCipherContext> TDataEngine::InitCrypto(std::span<const std::uint8_t> key) {
  if (onCryptoInit_) return onCryptoInit_(key);
  auto context = std::make_unique<TBlowfishCipherContext>();
  BlowfishInit(context->Blowfish, key.data(), key.size());
  return context;
}

void TDataEngine::EncryptBlock(TCipherContext& context, std::uint8_t* block) {
  if (onEncryptBlock_) {
    onEncryptBlock_(context, block);
  } else {
    // Source and destination are the same block, so the data is replaced in place. CBC mixes each
    // block with the one before it, which means that blocks must be passed in their original
    // order.
    BlowfishEncryptCBC(BuiltInCipher(context), block, block);
  }
}

void TDataEngine::DecryptBlock(TCipherContext& context, std::uint8_t* block) {
  if (onDecryptBlock_) {
    onDecryptBlock_(context, block);
  } else {
    BlowfishDecryptCBC(BuiltInCipher(context), block, block);
  }
}

// Code that calls the block methods directly must call this between buffers; CipherBuffer does so
// itself.
void TDataEngine::ResetCrypto(TCipherContext& context) {
  if (onCryptoReset_) {
    onCryptoReset_(context);
  } else {
    BlowfishResetChain(BuiltInCipher(context));
  }
}

// Works in place. Because the chain restarts with each buffer, data must be decrypted with the
// same buffer boundaries: 16 bytes encrypted in one call do not decrypt correctly as two calls of
// 8.
void TDataEngine::EncryptBuffer(TCipherContext& context, void* data, std::size_t length) {
  CipherBuffer(context, data, length, true);
}

void TDataEngine::DecryptBuffer(TCipherContext& context, void* data, std::size_t length) {
  CipherBuffer(context, data, length, false);
}

// Whole 8-byte blocks through the block hook, a shorter tail left plain, and
// the chain reset afterwards so that every buffer starts a fresh chain.
void TDataEngine::CipherBuffer(TCipherContext& context, void* data, std::size_t length,
                               bool encrypt) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  try {
    // With length 20, blocks start at 0 and 8; at 16 the test 24 <= 20 fails and the last 4 bytes
    // stay as they are. A length below 8 processes no block but still resets the chain.
    for (std::size_t at = 0; at + kCipherBlockSize <= length; at += kCipherBlockSize) {
      if (encrypt) {
        EncryptBlock(context, bytes + at);
      } else {
        DecryptBlock(context, bytes + at);
      }
    }
  } catch (...) {
    // The next buffer must still start a fresh chain; the block's failure is
    // the one reported.
    try {
      ResetCrypto(context);
    } catch (...) {
    }
    // The inner handler has ended, so a bare throw raises the block's exception again. Blocks
    // processed before the failure stay converted.
    throw;
  }
  ResetCrypto(context);
}

// ---------------------------------------------------------------------------
// Compression

std::vector<std::uint8_t> TDataEngine::CompressBuffer(std::span<const std::uint8_t> input,
                                                      int level) {
  try {
    // Checked before the hook is consulted, so a custom compressor never receives a level outside
    // 0 to 9. The exception is swallowed below, and level 10 surfaces as KORVEL_COMPRESS.
    if (level < 0 || level > 9) throw std::invalid_argument("compression level out of range");
    if (onCompress_) return onCompress_(input, level);
    return DeflateBuffer(input.data(), input.size(), level);
  } catch (...) {
    // Whatever failed, the caller sees the engine's compression error.
  }
  // Raised after the try block, since inside it the catch-all would swallow the engine error too.
  RaiseDataEngineError(KORVEL_COMPRESS);
}

std::vector<std::uint8_t> TDataEngine::DecompressBuffer(std::span<const std::uint8_t> input,
                                                        std::size_t maxOutput) {
  try {
    std::vector<std::uint8_t> output =
        onDecompress_ ? onDecompress_(input) : InflateBuffer(input.data(), input.size(), maxOutput);
    // The hook is not told the limit, so its output is measured here. Exactly maxOutput bytes
    // pass; one more falls through to the error.
    if (output.size() <= maxOutput) return output;
  } catch (...) {
    // As for compression: one engine error for every failure.
  }
  RaiseDataEngineError(KORVEL_UNCOMPRESS);
}

// ---------------------------------------------------------------------------
// Full text

std::string TDataEngine::FilterIndexText(std::string_view tableName, std::string_view fieldName,
                                         std::string_view text) {
  if (!onTextIndexFilter_) return std::string(text);
  try {
    std::string filtered(text);
    onTextIndexFilter_(HookName(tableName), HookName(fieldName), filtered);
    return filtered;
  } catch (...) {
    // The hook edits a copy, so a failure halfway through still yields the complete original text.
    return std::string(text);
  }
}

bool TDataEngine::FilterIndexToken(std::string_view tableName, std::string_view fieldName,
                                   std::string_view token) {
  if (!onTextIndexTokenFilter_) return true;
  bool include = true;
  try {
    onTextIndexTokenFilter_(HookName(tableName), HookName(fieldName), std::string(token), include);
  } catch (...) {
    // The hook may have cleared the flag before it threw; a failing filter must not drop the word.
    include = true;
  }
  return include;
}

void TDataEngine::SplitTextWords(std::string_view tableName, std::string_view fieldName,
                                 bool wildcard, bool countMode, const TTextCharSet& includeChars,
                                 const TTextCharSet& spaceChars, TLocaleStringList& words,
                                 std::string_view text) {
  words.Clear();
  words.SetSorted(true);
  words.SetDuplicates(dupIgnore);

  // Cut once for the whole text; the second cut in FilterIndexToken changes nothing.
  const std::string table = HookName(tableName);
  const std::string field = HookName(fieldName);
  std::string word;
  std::size_t wordStart = 0;

  auto finishWord = [&] {
    if (word.empty()) return;
    if (FilterIndexToken(table, field, word)) {
      if (countMode) {
        // Relies on Add returning the existing entry's index for a repeated word, whose slot holds
        // the count so far. With the default sets and no token filter, "to be to" gives 2 for "to"
        // and 1 for "be"; in position mode they get 0 and 3. The count stops at kMaxTextWordCount
        // instead of growing further.
        const int index = words.Add(word);
        const std::uint32_t count = TextWordNumber(words, index);
        if (count < kMaxTextWordCount) words.PutObject(index, NumberObject(count + 1));
      } else {
        // Duplicates are ignored: the first occurrence keeps its position,
        // found by the one search that also places a new word.
        words.AddObject(word, NumberObject(static_cast<std::uint32_t>(wordStart)));
      }
    }
    word.clear();
    wordStart = 0;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    // The default space set contains '*', so wildcard mode has to exempt it from ending a word:
    // "ab*" stays whole there, but becomes "ab" otherwise.
    const bool star = wildcard && c == '*';
    if (!CharInSet(spaceChars, c) || star) {
      if (CharInSet(includeChars, c) || star) {
        if (word.empty()) wordStart = i;
        // An overlong word is cut, not split: its remaining characters are dropped until a space
        // character arrives. Words that differ only after the limit therefore share one entry.
        if (word.size() < kMaxTextWordLength) word += static_cast<char>(c);
      }
      // Any other character is skipped and the word goes on.
    } else {
      finishWord();
    }
  }
  // The last word has no space character after it when the text ends, so it is finished here. With
  // nothing pending, the call does nothing.
  finishWord();
}

void TDataEngine::GetDefaultTextIndexParams(TLocaleStringList& stopWords, TTextCharSet& spaceChars,
                                            TTextCharSet& includeChars) {
  // Stop words are added to whatever the list already holds, while the two character sets are
  // overwritten.
  for (const std::string& word : DefaultStopWords()) stopWords.Add(word);
  spaceChars = DefaultSpaceChars();
  includeChars = DefaultIncludeChars();
}

bool TDataEngine::IsValidTableVersion(std::uint8_t version) {
  // The namespace qualifier is needed: the plain name would find this member first and call itself
  // without end.
  return korvel::IsValidTableVersion(version);
}

std::string TDataEngine::GetTableVersionText(std::uint8_t version) {
  return korvel::GetTableVersionText(version);
}

// ---------------------------------------------------------------------------
// Custom functions

void TDataEngine::LoadCustomFunctions() {
  // Emptied first, so reloading replaces the old functions, and without a loader the table stays
  // empty.
  customFunctions_.Clear();
  if (!loadFunctions_) return;
  try {
    loadFunctions_(customFunctions_);
  } catch (...) {
    // A failed load leaves no half-filled table behind.
    customFunctions_.Clear();
    throw;
  }
}

void TDataEngine::DoCustomFunction(const TCustomFunctionCall& call,
                                   std::vector<std::uint8_t>& result) {
  // Cleared even without a hook, so bytes from an earlier call cannot pass for this one's result.
  result.clear();
  if (onCustomFunction_) onCustomFunction_(call, result);
}

// ---------------------------------------------------------------------------
// Triggers and record errors

void TDataEngine::DoTrigger(const TTriggerCall& call) {
  if (!onTrigger_) return;
  // If this handler causes another trigger on the same session, the inner scope finds the mode on
  // and leaves it on; only the outermost scope switches it off.
  TTriggerModeScope scope(call.Session, /*restoreOnlyIfNew=*/true);
  onTrigger_(call);
}

void TDataEngine::DoRecordError(const TRecordErrorCall& call, TDataAction& action) {
  if (!onRecordError_) return;
  TTriggerModeScope scope(call.Session, /*restoreOnlyIfNew=*/true);
  onRecordError_(call, action);
}

// ---------------------------------------------------------------------------
// Server events

void TDataEngine::DoServerStart() {
  if (serverEngine_ && onServerStart_) onServerStart_();
}

void TDataEngine::DoServerStop() {
  if (serverEngine_ && onServerStop_) onServerStop_();
}

void TDataEngine::DoServerLogEvent(const TServerLogRecord& record) {
  if (!serverEngine_ || !onServerLogEvent_) return;
  // The handler gets a private copy, so changes to the caller's record during the call do not
  // reach it.
  const TServerLogRecord copy = record;
  onServerLogEvent_(copy);
}

std::int32_t TDataEngine::DoServerLogCount() {
  std::int32_t count = 0;
  if (serverEngine_ && onServerLogCount_) onServerLogCount_(count);
  return count;
}

void TDataEngine::DoServerLogRecord(std::int32_t number, TServerLogRecord& record) {
  if (!serverEngine_) return;
  // Zeroed before the hook runs, so bytes it does not fill read as 0. An engine that is not a
  // server returns earlier and leaves the record untouched.
  record.fill(0);
  if (onServerLogRecord_) onServerLogRecord_(number, record);
}

TServerUserData TDataEngine::DoServerConnect(bool isEncrypted, const std::string& connectAddress) {
  TServerUserData userData;
  if (serverEngine_ && onServerConnect_) onServerConnect_(isEncrypted, connectAddress, userData);
  return userData;
}

void TDataEngine::DoServerReconnect(bool isEncrypted, const std::string& connectAddress,
                                    const TServerUserData& userData) {
  if (serverEngine_ && onServerReconnect_) onServerReconnect_(isEncrypted, connectAddress, userData);
}

void TDataEngine::DoServerLogin(const std::string& userName, const TServerUserData& userData) {
  if (serverEngine_ && onServerLogin_) onServerLogin_(userName, userData);
}

void TDataEngine::DoServerLogout(TServerUserData& userData) {
  if (serverEngine_ && onServerLogout_) onServerLogout_(userData);
}

void TDataEngine::DoServerDisconnect(const TServerUserData& userData,
                                     const std::string& lastConnectAddress) {
  if (serverEngine_ && onServerDisconnect_) onServerDisconnect_(userData, lastConnectAddress);
}

void TDataEngine::DoServerScheduledEvent(const std::string& eventName, bool& completed) {
  // The flag is not set here, so the caller must initialise it; without a hook it keeps that
  // value.
  if (serverEngine_ && onServerScheduledEvent_) onServerScheduledEvent_(eventName, completed);
}

void TDataEngine::DoServerProcedure(TDataSessionBase& serverSession, const std::string& procedureName,
                                    std::span<const std::uint8_t> params,
                                    TProcedureResult& result) {
  if (!serverEngine_) return;
  // Drops values left from an earlier call, even when no procedure hook is installed. Outside a
  // server engine the caller's result is not touched.
  result = TProcedureResult{};
  if (!onServerProcedure_) return;
  TTriggerModeScope scope(serverSession, /*restoreOnlyIfNew=*/false);
  onServerProcedure_(serverSession, procedureName, params, result);
}

}  // namespace korvel
