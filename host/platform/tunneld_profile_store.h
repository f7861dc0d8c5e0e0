#pragma once
// TunneldProfileStore: the Linux host's VPN profiles — kept on disk as ProfileStoreFile
// describes, each with a connection to brem-tunneld (tunneld_connection.h).
//
// Errors are the profile book's (profile_book.h), as the simulated store's are.
// Threading: main loop only; every operation completes through the loop. The file is read
// when the store is made and written off the loop thread, each save completing once on disk.

#include <memory>
#include <optional>
#include <vector>

#include "host/platform/profile_book.h"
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
  EventLoop& loop_;
  std::shared_ptr<TunneldSession> session_;
  ProfileBook<TunneldConnection> book_;
};

}  // namespace brem
