#include "host/platform/tunneld_profile_store.h"

#include <algorithm>

namespace brem {

namespace {

constexpr const char* kStoreErrorDomain = "brem.platform.vpn-preferences";

std::optional<ValueMap> providerConfigurationOf(const TunnelProfile& profile) {
  return profile.providerProtocol ? profile.providerProtocol->providerConfiguration : std::nullopt;
}

// The connection of a profile that was never saved: nothing to start or ask.
class UnsavedConnection final : public TunnelConnection {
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

TunneldProfileStore::TunneldProfileStore(EventLoop& loop, ProfileStoreFile file, std::shared_ptr<TunneldSession> session)
    : loop_(loop), file_(std::move(file)), session_(std::move(session)) {
  for (auto& profile : file_.read(loop_)) {
    if (profile.identifier.empty() || find(profile.identifier) != nullptr) profile.identifier = newIdentifier();
    profile.connection.reset();
    auto connection = connectionFor(profile);
    entries_.push_back(Entry{std::move(profile), std::move(connection)});
  }
}

std::shared_ptr<TunneldConnection> TunneldProfileStore::connectionFor(const TunnelProfile& settings) const {
  return std::make_shared<TunneldConnection>(session_, settings.identifier, providerConfigurationOf(settings));
}

TunnelProfile TunneldProfileStore::withConnection(const Entry& entry) const {
  TunnelProfile profile = entry.settings;
  profile.connection = entry.connection;
  return profile;
}

TunneldProfileStore::Entry* TunneldProfileStore::find(const std::string& identifier) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.settings.identifier == identifier; });
  return found == entries_.end() ? nullptr : &*found;
}

std::string TunneldProfileStore::newIdentifier() {
  for (;;) {
    std::string identifier = "profile-" + std::to_string(nextIdentifier_++);
    if (find(identifier) == nullptr) return identifier;
  }
}

Task<void> TunneldProfileStore::persist() {
  std::vector<TunnelProfile> profiles;
  for (const auto& entry : entries_) profiles.push_back(entry.settings);
  Future<void> written = file_.write(loop_, profiles);
  try {
    co_await written;
  } catch (const std::exception& error) {
    throw HostError(kStoreErrorDomain, 5, "The VPN preferences could not be written.", {}, std::string(error.what()));
  }
}

Task<std::vector<TunnelProfile>> TunneldProfileStore::loadAllFromPreferences() {
  co_await yieldToLoop(loop_);
  std::vector<TunnelProfile> profiles;
  for (const auto& entry : entries_) profiles.push_back(withConnection(entry));
  co_return profiles;
}

TunnelProfile TunneldProfileStore::makeProfile() {
  TunnelProfile profile;
  profile.connection = std::make_shared<UnsavedConnection>();
  return profile;
}

Task<void> TunneldProfileStore::saveToPreferences(TunnelProfile& profile) {
  co_await yieldToLoop(loop_);
  TunnelProfile settings = profile;
  settings.connection.reset();
  if (settings.identifier.empty()) settings.identifier = newIdentifier();
  Entry* entry = find(settings.identifier);
  if (entry == nullptr) {
    entries_.push_back(Entry{settings, connectionFor(settings)});
    entry = &entries_.back();
  } else {
    entry->settings = settings;
    entry->connection->setProviderConfiguration(providerConfigurationOf(settings));
  }
  // Taken before the write: other saves may move the entries while it is on its way.
  std::shared_ptr<TunneldConnection> connection = entry->connection;
  co_await persist();
  profile.identifier = settings.identifier;
  profile.connection = std::move(connection);
}

Task<TunnelProfile> TunneldProfileStore::loadFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  const Entry* entry = find(identifier);
  if (entry == nullptr) {
    throw HostError(kStoreErrorDomain, 3, "The VPN configuration is stale: it is no longer in the preferences.");
  }
  co_return withConnection(*entry);
}

Task<void> TunneldProfileStore::removeFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.settings.identifier == identifier; });
  if (found == entries_.end()) {
    throw HostError(kStoreErrorDomain, 4, "The VPN configuration could not be removed: it is not in the preferences.");
  }
  session_->forget(identifier);
  found->connection->markRemoved();
  entries_.erase(found);
  co_await persist();
}

}  // namespace brem
