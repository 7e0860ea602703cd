#include "storage/session/data_directory.h"

#include <algorithm>

#include "foundation/locale_collation.h"
#include "foundation/paths.h"
#include "storage/format/little_endian.h"
#include "storage/io/file_registry.h"
#include "storage/session/data_session.h"
#include "storage/session/directory_locks.h"

namespace korvel {

TDataDirectory::TDataDirectory(TDataSession& session, std::string path, std::string_view name)
    : session_(session),
      name_(name.substr(0, std::min(name.size(), kMaxDirectoryName))),
      path_(std::move(path)) {
  if (!IsRemote()) {
    locks_ = std::make_unique<TDataDirectoryLocks>(*this);
    locks_->OpenLockFile();
    readOnly_ = locks_->NoLocking();
  }
}

TDataDirectory::~TDataDirectory() {
  locks_.reset();
  attached_.reset();
}

TDataEngine& TDataDirectory::Engine() const { return session_.Engine(); }

bool TDataDirectory::IsRemote() const { return session_.IsRemote(); }

std::string TDataDirectory::GetLocation() const {
  if (IsRemote() || session_.IsServerClientSession()) return name_;
  std::string location = path_;
  if (!location.empty() && IsPathSeparator(location.back())) location.pop_back();
  return location;
}

bool TDataDirectory::IsMemory() const { return IsMemoryDirectory(name_); }

void TDataDirectory::GetTableNames(std::vector<std::string>& list, bool wideSearch) const {
  list.clear();
  if (IsRemote()) {
    TRemoteRequest request;
    request.Code = kRequestGetTableNames;
    request.AddInt32(remoteHandle_);
    const TRemoteReply reply = session_.SendRemoteRequest(request);
    // The reply: int32 count, then the names.
    if (reply.Params.empty() || reply.Params[0].size() != 4) return;
    const std::int32_t count = le::LoadI32(reply.Params[0].data());
    for (std::int32_t i = 0; i < count && static_cast<std::size_t>(i) + 1 < reply.Params.size();
         ++i) {
      const auto& bytes = reply.Params[static_cast<std::size_t>(i) + 1];
      list.emplace_back(bytes.begin(), bytes.end());
    }
    return;
  }
  (void)wideSearch;  // the wide listing is the server's, built with it
  const std::string mask = path_ + "*" + Engine().TableDataExtension();
  GetFileRegistry(Engine(), IsMemory()).ListFileNames(mask, list, false);
  // One order for every process that lists the directory.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    const int byName = CompareNames(a, b);
    return byName != 0 ? byName < 0 : a < b;
  });
}

}  // namespace korvel
