#include "host/platform/simulated_tunnel_profile_store.h"

namespace brem {

SimulatedTunnelProfileStore::SimulatedTunnelProfileStore(EventLoop& loop, std::optional<ProfileStoreFile> file)
    : loop_(loop), book_(loop, std::move(file), [this](const TunnelProfile&) {
        // Sessions read back from the file start disconnected, as after a restart of the host.
        return makeConnection(TunnelStatus::disconnected);
      }) {}

std::shared_ptr<SimulatedTunnelConnection> SimulatedTunnelProfileStore::makeConnection(TunnelStatus status) {
  return std::make_shared<SimulatedTunnelConnection>(loop_, behaviour_, status);
}

std::optional<HostError> SimulatedTunnelProfileStore::takeFailure(Operation operation) {
  ++counts_[operation];
  auto& queue = failures_[operation];
  if (queue.empty()) return std::nullopt;
  HostError error = queue.front();
  queue.pop_front();
  return error;
}

Task<std::vector<TunnelProfile>> SimulatedTunnelProfileStore::loadAllFromPreferences() {
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::loadAll)) throw *error;
  co_return book_.profiles();
}

TunnelProfile SimulatedTunnelProfileStore::makeProfile() { return unsavedProfile(); }

Task<void> SimulatedTunnelProfileStore::saveToPreferences(TunnelProfile& profile) {
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::save)) throw *error;
  co_await book_.save(profile);
}

Task<TunnelProfile> SimulatedTunnelProfileStore::loadFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::reload)) throw *error;
  co_return book_.saved(identifier);
}

Task<void> SimulatedTunnelProfileStore::removeFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  if (auto error = takeFailure(Operation::remove)) throw *error;
  // A removed profile takes its tunnel down with it.
  book_.remove(identifier, [](SimulatedTunnelConnection& connection) { connection.setStatus(TunnelStatus::invalid); });
  co_await book_.persist();
}

void SimulatedTunnelProfileStore::failNext(Operation operation, HostError error) {
  failures_[operation].push_back(std::move(error));
}

std::string SimulatedTunnelProfileStore::addSavedProfile(TunnelProfile profile, TunnelStatus status) {
  std::string identifier =
      book_.insert(std::move(profile), [&](const TunnelProfile&) { return makeConnection(status); });
  if (book_.hasFile()) {
    // Scripting has no caller to fail; a failed write still says so on standard error.
    spawn(loop_, [](Future<void> written) -> Task<void> { co_await written; }(book_.write()));
  }
  return identifier;
}

std::vector<TunnelProfile> SimulatedTunnelProfileStore::savedProfiles() const { return book_.profiles(); }

std::shared_ptr<SimulatedTunnelConnection> SimulatedTunnelProfileStore::connection(
    const std::string& identifier) const {
  return book_.connection(identifier);
}

int SimulatedTunnelProfileStore::count(Operation operation) const {
  auto found = counts_.find(operation);
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace brem
