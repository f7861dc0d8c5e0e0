#pragma once
// ProfileBook: the bookkeeping every profile store keeps the same way — the saved profiles in
// order, each with the one connection object that stays its connection for as long as it is
// saved, identifiers for new profiles, the optional file behind them, and the errors the store
// answers with. A store adds only what its connections are and what a removal does to one.
//
// Errors carry the domain kProfileStoreErrorDomain with the codes below; both stores answer
// with the same ones, so the layers above tell them apart by code alone.
//
// Threading: main loop only, as the stores that own it. The file is read when the book is made
// and written off the loop thread (ProfileStoreFile), each write completing once on disk.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/core/host_error.h"
#include "host/platform/profile_store_file.h"
#include "host/platform/tunnel_connection.h"
#include "host/platform/tunnel_profile.h"
#include "runtime/event_loop.h"
#include "runtime/future.h"
#include "runtime/task.h"

namespace brem {

inline constexpr const char* kProfileStoreErrorDomain = "brem.platform.vpn-preferences";

// A new profile, never saved: its connection's start fails with code 1, a provider message
// with code 2, and its status never leaves "invalid".
[[nodiscard]] TunnelProfile unsavedProfile();
// Code 3: the profile is no longer among the saved ones.
[[nodiscard]] HostError staleProfileError();
// Code 4: a removal of a profile that is not saved.
[[nodiscard]] HostError missingProfileError();
// Code 5: the file could not be written; `cause` is the failure reason.
[[nodiscard]] HostError profilesNotWrittenError(const std::exception& cause);

template <typename Connection>
class ProfileBook {
 public:
  // Makes the connection of a profile that becomes saved (its identifier is set already).
  using MakeConnection = std::function<std::shared_ptr<Connection>(const TunnelProfile& settings)>;

  // Reads the file, if any, giving each profile without a usable identifier (none, or one
  // already taken) a new one. `makeConnection` must be callable from here on.
  ProfileBook(EventLoop& loop, std::optional<ProfileStoreFile> file, MakeConnection makeConnection)
      : loop_(loop), file_(std::move(file)), makeConnection_(std::move(makeConnection)) {
    if (!file_) return;
    for (auto& profile : file_->read(loop_)) insert(std::move(profile), makeConnection_);
  }
  ProfileBook(const ProfileBook&) = delete;
  ProfileBook& operator=(const ProfileBook&) = delete;

  // Every saved profile, in order, each with its connection.
  [[nodiscard]] std::vector<TunnelProfile> profiles() const {
    std::vector<TunnelProfile> all;
    for (const auto& entry : entries_) all.push_back(withConnection(entry));
    return all;
  }

  // The saved profile `identifier` with its connection; throws staleProfileError otherwise.
  [[nodiscard]] TunnelProfile saved(const std::string& identifier) const {
    const Entry* entry = find(identifier);
    if (entry == nullptr) throw staleProfileError();
    return withConnection(*entry);
  }

  [[nodiscard]] std::shared_ptr<Connection> connection(const std::string& identifier) const {
    const Entry* entry = find(identifier);
    return entry == nullptr ? nullptr : entry->connection;
  }

  // Records `profile`'s settings (its connection field is ignored): a new entry, with a new
  // identifier when it has none, or the settings of the saved one replaced. Then writes the
  // file; once on disk, gives `profile` its identifier and its connection. A failed write
  // throws and leaves `profile` as it was (the book keeps the new settings).
  Task<void> save(TunnelProfile& profile) {
    Put saved = put(profile);
    co_await persist();
    profile.identifier = std::move(saved.identifier);
    profile.connection = std::move(saved.connection);
  }

  // Adds `profile` as a new entry with a connection from `make`, renaming it when its
  // identifier is empty or taken, and returns the identifier. Not written yet.
  std::string insert(TunnelProfile profile, const MakeConnection& make) {
    if (profile.identifier.empty() || find(profile.identifier) != nullptr) profile.identifier = newIdentifier();
    profile.connection.reset();
    std::shared_ptr<Connection> made = make(profile);
    std::string identifier = profile.identifier;
    entries_.push_back(Entry{std::move(profile), std::move(made)});
    return identifier;
  }

  // Removes the saved profile `identifier`, handing its connection to `retire` first (while
  // the profile is still listed); throws missingProfileError when it is not saved. Not written.
  void remove(const std::string& identifier, const std::function<void(Connection&)>& retire) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.settings.identifier == identifier; });
    if (found == entries_.end()) throw missingProfileError();
    std::shared_ptr<Connection> connection = found->connection;
    if (retire) retire(*connection);
    // `retire` may not touch the book, so `found` still names the entry.
    entries_.erase(found);
  }

  // Writes the saved profiles, if there is a file: completes once on disk, or throws
  // profilesNotWrittenError.
  Task<void> persist() {
    if (!file_) co_return;
    Future<void> written = write();
    try {
      co_await written;
    } catch (const std::exception& error) {
      throw profilesNotWrittenError(error);
    }
  }

  // The bare write, for callers with nobody to report a failure to (it still logs). Needs a file.
  [[nodiscard]] Future<void> write() {
    std::vector<TunnelProfile> settings;
    for (const auto& entry : entries_) settings.push_back(entry.settings);
    return file_->write(loop_, settings);
  }

  [[nodiscard]] bool hasFile() const { return file_.has_value(); }

 private:
  struct Put {
    std::string identifier;
    std::shared_ptr<Connection> connection;
  };
  Put put(TunnelProfile profile) {
    profile.connection.reset();
    if (profile.identifier.empty()) profile.identifier = newIdentifier();
    std::string identifier = profile.identifier;
    if (Entry* entry = find(identifier)) {
      entry->settings = std::move(profile);
      return Put{identifier, entry->connection};
    }
    std::shared_ptr<Connection> made = makeConnection_(profile);
    entries_.push_back(Entry{std::move(profile), made});
    return Put{identifier, std::move(made)};
  }

  struct Entry {
    TunnelProfile settings;  // without connection
    std::shared_ptr<Connection> connection;
  };

  [[nodiscard]] static TunnelProfile withConnection(const Entry& entry) {
    TunnelProfile profile = entry.settings;
    profile.connection = entry.connection;
    return profile;
  }

  [[nodiscard]] const Entry* find(const std::string& identifier) const {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.settings.identifier == identifier; });
    return found == entries_.end() ? nullptr : &*found;
  }
  [[nodiscard]] Entry* find(const std::string& identifier) {
    return const_cast<Entry*>(std::as_const(*this).find(identifier));
  }

  std::string newIdentifier() {
    for (;;) {
      std::string identifier = "profile-" + std::to_string(nextIdentifier_++);
      if (find(identifier) == nullptr) return identifier;
    }
  }

  EventLoop& loop_;
  std::optional<ProfileStoreFile> file_;
  MakeConnection makeConnection_;
  std::vector<Entry> entries_;
  std::uint64_t nextIdentifier_ = 1;
};

}  // namespace brem
