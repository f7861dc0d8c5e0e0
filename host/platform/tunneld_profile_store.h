#pragma once
// TunneldProfileStore: the Linux host's VPN profiles — kept on disk as ProfileStoreFile
// describes, each with a connection to brem-tunneld (tunneld_connection.h).
//
// Errors carry the domain "brem.platform.vpn-preferences", as the simulated store's do.
// Threading: main loop only; every operation completes through the loop. The file is read
// when the store is made and written off the loop thread, each save completing once on disk.

#include <memory>
#include <optional>
#include <vector>

#include "host/platform/profile_store_file.h"
#include "host/platform/tunnel_profile_store.h"
#include "host/platform/tunneld_connection.h"

namespace brem {

class TunneldProfileStore final : public TunnelProfileStore {
 public:
  TunneldProfileStore(EventLoop& loop, ProfileStoreFile file, std::shared_ptr<TunneldSession> session);

  Task<std::vector<TunnelProfile>> loadAllFromPreferences() override;
  [[nodiscard]] TunnelProfile makeProfile() override;
  Task<void> saveToPreferences(TunnelProfile& profile) override;
  Task<TunnelProfile> loadFromPreferences(const TunnelProfile& profile) override;
  Task<void> removeFromPreferences(const TunnelProfile& profile) override;
  [[nodiscard]] TunnelCondition machineCondition() const override { return session_->condition(); }
  void stopMachineTunnel(StopBlock block) override { session_->stop({}, block); }

  [[nodiscard]] TunneldSession& session() { return *session_; }

 private:
  struct Entry {
    TunnelProfile settings;  // without connection
    std::shared_ptr<TunneldConnection> connection;
  };
  [[nodiscard]] TunnelProfile withConnection(const Entry& entry) const;
  Entry* find(const std::string& identifier);
  std::string newIdentifier();
  std::shared_ptr<TunneldConnection> connectionFor(const TunnelProfile& settings) const;
  Task<void> persist();

  EventLoop& loop_;
  ProfileStoreFile file_;
  std::shared_ptr<TunneldSession> session_;
  std::vector<Entry> entries_;
  std::uint64_t nextIdentifier_ = 1;
};

}  // namespace brem
