#include "host/tunnel/system_extension_activator.h"

#include "host/core/provider_contract.h"
#include "host/tunnel/system_extension_errors.h"
#include "runtime/diagnostics.h"
#include "runtime/future.h"

namespace brem {

SystemExtensionActivator::SystemExtensionActivator(EventLoop& mainLoop, SystemExtensionManager& manager,
                                                   Workspace& workspace, const AppBundle& bundle,
                                                   InstallLocationPolicy installLocation)
    : loop_(mainLoop),
      manager_(manager),
      workspace_(workspace),
      bundle_(bundle),
      installLocation_(std::move(installLocation)),
      systemExtensionId_(provider_contract::kSystemExtensionIdentifier) {}

bool SystemExtensionActivator::isInstalledLocation() const {
  std::string path = bundle_.bundlePath().string();
  for (const auto& prefix : installLocation_.installedPrefixes) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  for (const auto& marker : installLocation_.developmentMarkers) {
    if (path.find(marker) != std::string::npos) return true;
  }
  return false;
}

void SystemExtensionActivator::activateIfNeeded(Completion completion) {
  if (!isInstalledLocation()) {
    if (completion) completion(installLocationError());
    return;
  }
  if (needsUserApproval_) {
    if (completion) completion(approvalRequiredError());
    return;
  }
  if (completion) completions_.push_back(std::move(completion));
  if (inFlight_) return;
  inFlight_ = true;
  manager_.submitActivationRequest(systemExtensionId_, delegateFactory_.getWeakPtr());
}

Task<void> SystemExtensionActivator::activateIfNeeded() {
  Completer<void> done(loop_);
  activateIfNeeded([done](const std::optional<HostError>& error) {
    if (error) {
      done.completeError(std::make_exception_ptr(*error));
    } else {
      done.complete();
    }
  });
  co_await done.future();
}

void SystemExtensionActivator::drainCompletions(const std::optional<HostError>& error) {
  std::vector<Completion> taken = std::exchange(completions_, {});
  for (auto& completion : taken) completion(error);
}

void SystemExtensionActivator::maybePromptForApproval() {
  TimePoint now = loop_.now();
  if (lastApprovalPromptAt_ && now - *lastApprovalPromptAt_ < kApprovalPromptInterval) return;
  lastApprovalPromptAt_ = now;
  scope_.post([this] { openNetworkExtensionSettings(); });
}

void SystemExtensionActivator::openNetworkExtensionSettings() {
  for (const auto& url : kNetworkExtensionSettingsUrls) {
    // Every address here is a fixed, well-formed one, so none is skipped as unparsable.
    if (workspace_.openUrl(url)) return;
  }
}

ExtensionReplacementAction SystemExtensionActivator::actionForReplacingExtension(const std::string&,
                                                                                 const std::string&) {
  return ExtensionReplacementAction::replace;
}

void SystemExtensionActivator::requestNeedsUserApproval() {
  needsUserApproval_ = true;
  drainCompletions(approvalRequiredError());
  maybePromptForApproval();
  diagnostic("System extension needs user approval in System Settings");
}

void SystemExtensionActivator::requestDidFinish(std::int64_t result) {
  inFlight_ = false;
  needsUserApproval_ = false;
  drainCompletions(std::nullopt);
  diagnostic("System extension activation finished with result: " + std::to_string(result));
}

void SystemExtensionActivator::requestDidFail(const HostError& error) {
  inFlight_ = false;
  needsUserApproval_ = false;
  drainCompletions(error);
  std::string line = "System extension activation failed: " + error.localizedDescription() +
                     " (domain=" + error.domain() + " code=" + std::to_string(error.code()) + ")";
  if (!error.userInfo().empty()) line += " userInfo=" + Value(error.userInfo()).toDebugString();
  diagnostic(line);
}

}  // namespace brem
