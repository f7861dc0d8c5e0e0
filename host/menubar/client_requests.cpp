#include "host/menubar/client_requests.h"

#include <memory>
#include <utility>

#include "runtime/errors.h"
#include "runtime/method_channel.h"

namespace brem {

Task<std::optional<Value>> invokeClient(ChannelBridge& bridge, std::string method, Value arguments) {
  std::shared_ptr<MethodChannel> channel = bridge.appChannel();
  if (!channel) co_return std::nullopt;
  try {
    co_return co_await channel->invokeMethod(std::move(method), std::move(arguments));
  } catch (const Error&) {
    co_return std::nullopt;
  }
}

}  // namespace brem
