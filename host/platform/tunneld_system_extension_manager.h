#pragma once
// TunneldSystemExtensionManager: "activating the system extension" on Linux — the provider is
// brem-tunneld, installed and started by the system, so activation only checks that the
// service is reachable and speaks our protocol version. It finishes with result 0, or fails
// with a HostError (domain kTunneldErrorDomain, code an errno value) whose description says
// what to do. It never asks for approval or replacement.
//
// Threading: main loop; the check runs on a worker thread and its answer comes through the
// loop. Answers for a delegate that is gone, or after the manager is gone, are dropped.

#include <filesystem>
#include <memory>

#include "host/platform/system_extension_manager.h"
#include "host/platform/tunneld_connection.h"
#include "runtime/event_loop.h"
#include "runtime/task_scope.h"
#include "runtime/worker_thread.h"

namespace brem {

class TunneldSystemExtensionManager final : public SystemExtensionManager {
 public:
  TunneldSystemExtensionManager(EventLoop& loop, std::filesystem::path socketPath)
      : loop_(loop), socketPath_(std::move(socketPath)), worker_(std::make_unique<WorkerThread>()) {}

  void submitActivationRequest(const std::string& extensionIdentifier,
                               WeakPtr<SystemExtensionRequestDelegate> delegate) override;

 private:
  Task<void> check(WeakPtr<SystemExtensionRequestDelegate> delegate);

  EventLoop& loop_;
  std::filesystem::path socketPath_;
  std::unique_ptr<WorkerThread> worker_;
  TaskScope scope_{loop_};
};

}  // namespace brem
