#pragma once
// TunnelProfileStore: the system's VPN profile preferences — every tunnel-provider profile of
// the machine, not only ours.
//
// Threading: main loop only. Every operation completes through the loop, never inside the call.
// Failure: every operation throws HostError with the platform's own domain, code, description,
// failure reason and recovery suggestion; callers pass those on unchanged.

#include <vector>

#include "host/platform/tunnel_connection.h"
#include "host/platform/tunnel_profile.h"
#include "runtime/task.h"

namespace brem {

class TunnelProfileStore {
 public:
  virtual ~TunnelProfileStore() = default;

  // All tunnel-provider profiles, in the store's order.
  virtual Task<std::vector<TunnelProfile>> loadAllFromPreferences() = 0;
  // A new, unsaved profile with an idle connection (status invalid).
  [[nodiscard]] virtual TunnelProfile makeProfile() = 0;
  // Writes the profile's settings; gives a new profile its identifier and its connection.
  virtual Task<void> saveToPreferences(TunnelProfile& profile) = 0;
  // The saved state of the profile.
  virtual Task<TunnelProfile> loadFromPreferences(const TunnelProfile& profile) = 0;
  virtual Task<void> removeFromPreferences(const TunnelProfile& profile) = 0;

  // The machine's tunnel beyond any one profile: a kill switch's block outlives the session
  // that asked for it, and even every profile (a reset). The condition as the platform last
  // knew it, and a stop that reaches the platform whether or not a profile's session runs.
  [[nodiscard]] virtual TunnelCondition machineCondition() const { return {}; }
  virtual void stopMachineTunnel(StopBlock /*block*/) {}
};

}  // namespace brem
