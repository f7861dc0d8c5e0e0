/*
 * Treats activation as a compatibility check: it installs nothing, but asks the running service
 * for its protocol version and reports the outcome to the delegate. The socket exchange runs on
 * the worker, while the verdict and the delegate call run on the loop.
 */
#include "host/platform/tunneld_system_extension_manager.h"

#include <cerrno>

namespace brem {

namespace protocol = tunneld::protocol;

void TunneldSystemExtensionManager::submitActivationRequest(const std::string&,
                                                            WeakPtr<SystemExtensionRequestDelegate> delegate) {
  scope_.spawn(check(std::move(delegate)));
}

Task<void> TunneldSystemExtensionManager::check(WeakPtr<SystemExtensionRequestDelegate> delegate) {
  // The outcome is held here because C++ forbids co_await inside a catch handler, and both
  // outcomes share the yield below.
  std::optional<HostError> failure;
  try {
    // Bound to a local before awaiting: GCC 12 destroys some temporaries of a co_await
    // expression twice.
    Future<protocol::Answer> asked = worker_->start(loop_, [path = socketPath_] {
      return TunneldClient(path).ask(protocol::VersionRequest{}, std::chrono::seconds(5));
    });
    protocol::Answer answer = co_await asked;
    const std::string* version = answer.fields.find("protocol_version");
    // Must precede the general refusal, which would also match EACCES and lose the advice on how
    // to use the service.
    if (answer.errnoValue == EACCES) {
      failure = tunneldUnavailableError(EACCES, answer.message);
    } else if (!answer.ok()) {
      failure = HostError(kTunneldErrorDomain, answer.errnoValue, "The BREM VPN tunnel service refused: " + answer.message);
    } else if (version == nullptr || *version != std::to_string(protocol::kVersion)) {
      failure = HostError(kTunneldErrorDomain, EPROTONOSUPPORT,
                          "The BREM VPN tunnel service speaks protocol version " + (version ? *version : "?") +
                              ", this app needs version " + std::to_string(protocol::kVersion) +
                              ". Install matching versions of BREM VPN and brem-tunneld, then restart the service "
                              "with `sudo systemctl restart brem-tunneld`.");
    }
  } catch (const TunneldUnavailable& error) {
    failure = tunneldUnavailableError(error.errnoValue(), error.what());
  } catch (const protocol::ProtocolError& error) {
    failure = tunneldUnavailableError(EPROTO, error.what());
  }
  // Answers reach the delegate through the loop, never inside the submit.
  co_await yieldToLoop(loop_);
  // Tested after the last suspension, since the delegate may have gone during the wait.
  if (!delegate) co_return;
  if (failure) {
    delegate->requestDidFail(*failure);
  } else {
    delegate->requestDidFinish(0);
  }
}

}  // namespace brem
