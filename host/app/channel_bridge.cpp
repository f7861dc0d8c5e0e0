/*
 * An incoming URL is queued before it is pushed, so one that arrives while no channel is set waits
 * for a later flush or pull.
 */
#include "host/app/channel_bridge.h"

#include <algorithm>

namespace brem {

void ChannelBridge::dispatchAuthCallback(const std::string& url) {
  if (url.empty()) return;
  scope_.post([this, url] {
    queueAuthCallback(url);
    push(url);
  });
}

void ChannelBridge::queueAuthCallback(const std::string& url) {
  if (url.empty()) return;
  // A repeated URL moves to the newest end: with a, b, c queued, another a gives b, c, a.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), url), pending_.end());
  pending_.push_back(url);
  while (pending_.size() > kMaxPendingAuthCallbacks) pending_.pop_front();
}

void ChannelBridge::flushPendingAuthCallbacks() {
  scope_.post([this] {
    // Without a channel the queue stays whole for a later flush.
    if (!appChannel_) return;
    for (const std::string& url : pending_) push(url);
    pending_.clear();
  });
}

std::optional<std::string> ChannelBridge::consumeAuthCallback() {
  if (pending_.empty()) return std::nullopt;
  std::string oldest = std::move(pending_.front());
  pending_.pop_front();
  return oldest;
}

void ChannelBridge::push(const std::string& url) {
  if (appChannel_) appChannel_->invokeMethodWithoutReply("authCallback", Value(ValueMap{{"url", url}}));
}

}  // namespace brem
