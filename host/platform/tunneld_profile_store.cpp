/*
 * Serves the profile store's operations from a profile book held in memory and one tunnel session
 * shared by every profile's connection. Each asynchronous operation first yields to the loop, then
 * works on the book; saving and removing also wait for the book's own task.
 */
#include "host/platform/tunneld_profile_store.h"

namespace brem {

namespace {

std::optional<ValueMap> providerConfigurationOf(const TunnelProfile& profile) {
  return profile.providerProtocol ? profile.providerProtocol->providerConfiguration : std::nullopt;
}

}  // namespace

TunneldProfileStore::TunneldProfileStore(EventLoop& loop, ProfileStoreFile file, std::shared_ptr<TunneldSession> session)
    : loop_(loop),
      session_(std::move(session)),
      book_(loop, std::move(file), [session = std::weak_ptr<TunneldSession>(session_)](const TunnelProfile& profile) {
        // Connections get the session weakly, so they don't keep it alive once the store and other
        // holders let go.
        return std::make_shared<TunneldConnection>(session, profile.identifier, providerConfigurationOf(profile));
      }) {}

Task<std::vector<TunnelProfile>> TunneldProfileStore::loadAllFromPreferences() {
  co_await yieldToLoop(loop_);
  co_return book_.profiles();
}

TunnelProfile TunneldProfileStore::makeProfile() { return unsavedProfile(); }

Task<void> TunneldProfileStore::saveToPreferences(TunnelProfile& profile) {
  co_await yieldToLoop(loop_);
  // A saved profile keeps its connection, which follows the new configuration at once.
  if (auto saved = book_.connection(profile.identifier)) {
    // This precedes the save, so a start made while the save is pending already sends the new
    // configuration.
    saved->setProviderConfiguration(providerConfigurationOf(profile));
  }
  co_await book_.save(profile);
}

Task<TunnelProfile> TunneldProfileStore::loadFromPreferences(const TunnelProfile& profile) {
  // Copied before the yield, so nothing after the suspension reads the caller's reference.
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  co_return book_.saved(identifier);
}

Task<void> TunneldProfileStore::removeFromPreferences(const TunnelProfile& profile) {
  std::string identifier = profile.identifier;
  co_await yieldToLoop(loop_);
  book_.remove(identifier, [&](TunneldConnection& connection) {
    session_->forget(identifier);
    connection.markRemoved();
  });
  co_await book_.persist();
}

}  // namespace brem
