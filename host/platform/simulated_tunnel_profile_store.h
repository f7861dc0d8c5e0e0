#pragma once
// SimulatedTunnelProfileStore: a profile store with scriptable failures and simulated tunnel
// sessions, for tests and for the program until the Linux provider serves real sessions.
//
// With a file (ProfileStoreFile) the saved profiles survive a restart of the host, as the
// system's would; their sessions start disconnected. Without one it lives in memory.
//
// Scripting: `failNext(operation, error)` queues an error that the next call of that
// operation throws instead of acting (errors queue up in order). `behaviour()` is the
// behaviour new sessions start with; `connection(id)` reaches one session to script it alone.
//
// Threading: main loop only; every operation completes through the loop. The file is read
// when the store is made and written off the loop thread, each save completing once on disk.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/platform/profile_book.h"
#include "host/platform/profile_store_file.h"
#include "host/platform/simulated_tunnel_connection.h"
#include "host/platform/tunnel_profile_store.h"

namespace brem {

class SimulatedTunnelProfileStore final : public TunnelProfileStore {
 public:
  enum class Operation { loadAll, save, reload, remove };

  explicit SimulatedTunnelProfileStore(EventLoop& loop, std::optional<ProfileStoreFile> file = std::nullopt);

  Task<std::vector<TunnelProfile>> loadAllFromPreferences() override;
  [[nodiscard]] TunnelProfile makeProfile() override;
  Task<void> saveToPreferences(TunnelProfile& profile) override;
  Task<TunnelProfile> loadFromPreferences(const TunnelProfile& profile) override;
  Task<void> removeFromPreferences(const TunnelProfile& profile) override;
  [[nodiscard]] TunnelCondition machineCondition() const override { return machineCondition_; }
  void stopMachineTunnel(StopBlock block) override {
    ++machineStops_;
    if (block == StopBlock::lift) machineCondition_ = {};
  }

  // Scripting and inspection.
  void failNext(Operation operation, HostError error);
  SimulatedTunnelBehaviour& behaviour() { return behaviour_; }
  // Adds a saved profile directly (another application's, or one left by an earlier build) and
  // returns its identifier.
  std::string addSavedProfile(TunnelProfile profile, TunnelStatus status = TunnelStatus::disconnected);
  [[nodiscard]] std::vector<TunnelProfile> savedProfiles() const;
  [[nodiscard]] std::shared_ptr<SimulatedTunnelConnection> connection(const std::string& identifier) const;
  [[nodiscard]] int count(Operation operation) const;
  // The machine's condition when no profile's session says (a block left with no profile).
  void setMachineCondition(TunnelCondition condition) { machineCondition_ = std::move(condition); }
  [[nodiscard]] int machineStops() const { return machineStops_; }

 private:
  std::optional<HostError> takeFailure(Operation operation);
  std::shared_ptr<SimulatedTunnelConnection> makeConnection(TunnelStatus status);

  EventLoop& loop_;
  SimulatedTunnelBehaviour behaviour_;
  std::map<Operation, std::deque<HostError>> failures_;
  std::map<Operation, int> counts_;
  TunnelCondition machineCondition_;
  int machineStops_ = 0;
  // Last: its file is read at construction, making connections from `behaviour_`.
  ProfileBook<SimulatedTunnelConnection> book_;
};

}  // namespace brem
