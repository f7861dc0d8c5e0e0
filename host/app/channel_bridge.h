#pragma once
// ChannelBridge: carries auth callback URLs from the operating system to the client, and holds
// the app channel so the delegate, the window and the menu bar reach the client through one
// place.
//
// Each URL is pushed to the client at once ("authCallback" with {"url": url}, no reply) and
// also kept in a queue of at most five, oldest first, without duplicates, from which a client
// screen that starts later pulls with "consumeAuthCallback". A pushed URL stays queued until it
// is pulled, flushed or pushed out by five newer ones.
//
// One bridge is created per process and handed to whoever needs it. Everything runs on the
// main loop: `dispatchAuthCallback` and `flushPendingAuthCallbacks` do their work in tasks
// posted to it; `queueAuthCallback` and `consumeAuthCallback` act at once and must be called on
// it. The queue is never persisted.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "runtime/event_loop.h"
#include "runtime/method_channel.h"
#include "runtime/task_scope.h"

namespace brem {

class ChannelBridge {
 public:
  static constexpr std::size_t kMaxPendingAuthCallbacks = 5;

  explicit ChannelBridge(EventLoop& mainLoop) : loop_(mainLoop) {}

  // Set once per window load, replacing any earlier channel; never cleared.
  void setAppChannel(std::shared_ptr<MethodChannel> channel) { appChannel_ = std::move(channel); }
  [[nodiscard]] const std::shared_ptr<MethodChannel>& appChannel() const { return appChannel_; }

  void dispatchAuthCallback(const std::string& url);
  void queueAuthCallback(const std::string& url);
  void flushPendingAuthCallbacks();
  std::optional<std::string> consumeAuthCallback();

  [[nodiscard]] const std::deque<std::string>& pendingAuthCallbackUrls() const { return pending_; }

 private:
  void push(const std::string& url);

  EventLoop& loop_;
  std::shared_ptr<MethodChannel> appChannel_;
  std::deque<std::string> pending_;
  TaskScope scope_{loop_};  // posted work is dropped when the bridge goes before the loop
};

}  // namespace brem
