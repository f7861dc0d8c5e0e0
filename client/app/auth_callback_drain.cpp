#include "client/app/auth_callback_drain.h"

#include <exception>

#include "runtime/value.h"

namespace brem {

Task<void> drainAuthCallbacks(MethodChannel& app, std::function<Task<void>(std::string url)> handle, int limit) {
  for (int taken = 0; taken < limit; ++taken) {
    Value answer;
    try {
      answer = co_await app.invokeMethod("consumeAuthCallback");
    } catch (const std::exception&) {
      co_return;
    }
    const std::string* url = answer.asString();
    if (!url || url->empty()) co_return;
    co_await handle(*url);
  }
}

}  // namespace brem
