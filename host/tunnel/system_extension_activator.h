#pragma once
// SystemExtensionActivator: activates the packet-tunnel provider as a system extension, keeps
// every caller waiting on one pending request, tells the user where to approve it, and reports
// the host error values of system_extension_errors.h.
//
// One shared instance, created once and handed to whoever needs it (the tunnel manager, the
// application at launch).
//
// States: idle → requesting (inFlight) → waiting for approval (inFlight and needsUserApproval)
// → idle again when the system reports success or failure. While approval is pending every
// call fails at once with the approval error and no new request is made; System Settings is
// opened at most once every 15 seconds however often callers retry. A build outside the
// install location never submits a request.
//
// Completions: each waiting completion runs exactly once per request, in the order callers
// came — with the approval error, or with the final outcome (nothing = activated). They run
// on the main loop, inside the delivery of the system's answer; the install-location and
// approval refusals run inside the call.
//
// Threading: main loop only. The object must outlive the answers it waits for; answers that
// arrive after it is gone are dropped.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/core/host_error.h"
#include "host/platform/app_bundle.h"
#include "host/platform/install_location_policy.h"
#include "host/platform/system_extension_manager.h"
#include "host/platform/workspace.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace brem {

class SystemExtensionActivator final : public SystemExtensionRequestDelegate {
 public:
  using Completion = std::function<void(const std::optional<HostError>&)>;

  inline static const std::vector<std::string> kNetworkExtensionSettingsUrls{
      "x-apple.systempreferences:com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension",
      "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems",
      "x-apple.systempreferences:com.apple.ExtensionsPreferences?ExtensionItems",
      "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
      "x-apple.systempreferences:com.apple.ExtensionsPreferences",
      "x-apple.systempreferences:",
  };
  static constexpr Duration kApprovalPromptInterval = std::chrono::seconds(15);

  SystemExtensionActivator(EventLoop& mainLoop, SystemExtensionManager& manager, Workspace& workspace,
                           const AppBundle& bundle, InstallLocationPolicy installLocation = {});
  SystemExtensionActivator(const SystemExtensionActivator&) = delete;
  SystemExtensionActivator& operator=(const SystemExtensionActivator&) = delete;

  // Callback form; an empty completion is allowed (the launch-time call that does not wait).
  void activateIfNeeded(Completion completion);
  // Coroutine form: completes when activated, throws the HostError otherwise.
  Task<void> activateIfNeeded();

  void drainCompletions(const std::optional<HostError>& error);
  void maybePromptForApproval();
  void openNetworkExtensionSettings();

  // Delegate answers of the request.
  ExtensionReplacementAction actionForReplacingExtension(const std::string& existingVersion,
                                                         const std::string& newVersion) override;
  void requestNeedsUserApproval() override;
  void requestDidFinish(std::int64_t result) override;
  void requestDidFail(const HostError& error) override;

  [[nodiscard]] bool inFlight() const { return inFlight_; }
  [[nodiscard]] bool needsUserApproval() const { return needsUserApproval_; }
  [[nodiscard]] const std::string& systemExtensionId() const { return systemExtensionId_; }

 private:
  [[nodiscard]] bool isInstalledLocation() const;

  EventLoop& loop_;
  SystemExtensionManager& manager_;
  Workspace& workspace_;
  const AppBundle& bundle_;
  InstallLocationPolicy installLocation_;

  bool inFlight_ = false;
  bool needsUserApproval_ = false;
  std::vector<Completion> completions_;
  std::optional<TimePoint> lastApprovalPromptAt_;
  std::string systemExtensionId_;

  WeakPtrFactory<SystemExtensionRequestDelegate> delegateFactory_{this};
  TaskScope scope_{loop_};
};

}  // namespace brem
