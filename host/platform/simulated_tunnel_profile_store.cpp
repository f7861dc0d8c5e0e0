#include "host/platform/simulated_tunnel_profile_store.h"

#include <algorithm>
#include <system_error>

#include "runtime/diagnostics.h"

namespace brem {

namespace {

constexpr const char* kStoreErrorDomain = "brem.platform.vpn-preferences";

// The connection of a profile that was never saved: nothing to start or ask.
class UnsavedTunnelConnection final : public TunnelConnection {
 public:
  [[nodiscard]] TunnelStatus status() const override { return TunnelStatus::invalid; }
  void startTunnel() override {
    throw HostError(kStoreErrorDomain, 1, "The VPN configuration is invalid: the profile was never saved.");
  }
  void stopTunnel(StopBlock) override {}
  [[nodiscard]] bool isProviderSession() const override { return true; }
  Task<std::optional<ByteBuffer>> sendProviderMessage(ByteBuffer) override {
    throw HostError(kStoreErrorDomain, 2, "The VPN session is not available: the profile was never saved.");
    co_return std::nullopt;
  }
};

}  // namespace

SimulatedTunnelProfileStore::SimulatedTunnelProfileStore(EventLoop& loop, std::optional<ProfileStoreFile> file)
    : loop_(loop), file_(std::move(file)) {
  if (!file_) return;
  for (auto& profile : file_->read(loop_)) {
    if (profile.identifier.empty() || find(profile.identifier) != nullptr) profile.identifier = newIdentifier();
    auto connection = std::make_shared<SimulatedTunnelConnection>(loop_, behaviour_);
    profile.connection.reset();
    entries_.push_back(Entry{std::move(profile), std::move(connection)});
  }
}

std::optional<HostError> SimulatedTunnelProfileStore::takeFailure(Operation operation) {
  ++counts_[operation];
  auto& queue = failures_[operation];
  if (queue.empty()) return std::nullopt;
  HostError error = queue.front();
  queue.pop_front();
  return error;
}

TunnelProfile SimulatedTunnelProfileStore::withConnection(const Entry& entry) const {
  TunnelProfile profile = entry.settings;
  profile.connection = entry.connection;
  return profile;
}

SimulatedTunnelProfileStore::Entry* SimulatedTunnelProfileStore::find(const std::string& identifier) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.settings.identifier == identifier; });
  return found == entries_.end() ? nullptr : &*found;
}

std::string SimulatedTunnelProfileStore::newIdentifier() {
  for (;;) {
    std::string identifier = "profile-" + std::to_string(nextIdentifier_++);
    if (find(identifier) == nullptr) return identifier;
  }
}

Future<void> SimulatedTunnelProfileStore::writeFile() {
  std::vector<TunnelProfile> profiles;
  for (const auto& entry : entries_) profiles.push_back(entry.settings);
  return file_->write(loop_, profiles);
}

Task<void> SimulatedTunnelProfileStore::persist() {
  if (!file_) co_return;
  Future<void> written = writeFile();
  try {
    co_await written;
  } catch (const std::exception& error) {
    throw HostError(kStoreErrorDomain, 5, "The VPN preferences could not be written.", {}, std::string(error.what()));
  }
}

Task<std::vector<TunnelProfile>> SimulatedTunnelProfileStore::loadAllFromPreferences() {
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::loadAll)) throw *error;
  std::vector<TunnelProfile> profiles;
  for (const auto& entry : entries_) profiles.push_back(withConnection(entry));
  co_return profiles;
}

TunnelProfile SimulatedTunnelProfileStore::makeProfile() {
  TunnelProfile profile;
  profile.connection = std::make_shared<UnsavedTunnelConnection>();
  return profile;
}

Task<void> SimulatedTunnelProfileStore::saveToPreferences(TunnelProfile& profile) {
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::save)) throw *error;
  TunnelProfile settings = profile;
  settings.connection.reset();
  if (settings.identifier.empty()) settings.identifier = newIdentifier();
  Entry* entry = find(settings.identifier);
  if (entry == nullptr) {
    entries_.push_back(Entry{settings, std::make_shared<SimulatedTunnelConnection>(loop_, behaviour_)});
    entry = &entries_.back();
  } else {
    entry->settings = settings;
  }
  // Taken before the write: other saves may move the entries while it is on its way.
  std::shared_ptr<SimulatedTunnelConnection> connection = entry->connection;
  co_await persist();
  profile.identifier = settings.identifier;
  profile.connection = std::move(connection);
}

Task<TunnelProfile> SimulatedTunnelProfileStore::loadFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::reload)) throw *error;
  const Entry* entry = find(identifier);
  if (entry == nullptr) {
    throw HostError(kStoreErrorDomain, 3, "The VPN configuration is stale: it is no longer in the preferences.");
  }
  co_return withConnection(*entry);
}

Task<void> SimulatedTunnelProfileStore::removeFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::remove)) throw *error;
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.settings.identifier == identifier; });
  if (found == entries_.end()) {
    throw HostError(kStoreErrorDomain, 4, "The VPN configuration could not be removed: it is not in the preferences.");
  }
  // A removed profile takes its tunnel down with it.
  found->connection->setStatus(TunnelStatus::invalid);
  entries_.erase(found);
  co_await persist();
}

void SimulatedTunnelProfileStore::failNext(Operation operation, HostError error) {
  failures_[operation].push_back(std::move(error));
}

std::string SimulatedTunnelProfileStore::addSavedProfile(TunnelProfile profile, TunnelStatus status) {
  if (profile.identifier.empty() || find(profile.identifier) != nullptr) profile.identifier = newIdentifier();
  profile.connection.reset();
  auto connection = std::make_shared<SimulatedTunnelConnection>(loop_, behaviour_, status);
  std::string identifier = profile.identifier;
  entries_.push_back(Entry{std::move(profile), std::move(connection)});
  if (file_) {
    // Scripting has no caller to fail; a failed write still says so on standard error.
    spawn(loop_, [](Future<void> written) -> Task<void> { co_await written; }(writeFile()));
  }
  return identifier;
}

std::vector<TunnelProfile> SimulatedTunnelProfileStore::savedProfiles() const {
  std::vector<TunnelProfile> profiles;
  for (const auto& entry : entries_) profiles.push_back(withConnection(entry));
  return profiles;
}

std::shared_ptr<SimulatedTunnelConnection> SimulatedTunnelProfileStore::connection(
    const std::string& identifier) const {
  for (const auto& entry : entries_) {
    if (entry.settings.identifier == identifier) return entry.connection;
  }
  return nullptr;
}

int SimulatedTunnelProfileStore::count(Operation operation) const {
  auto found = counts_.find(operation);
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace brem
