#pragma once
// HttpClient: the one way the product speaks HTTP.
//
// Contract:
// - `send` completes on the loop's thread with the status and body of any answer, whatever the
//   status: judging the status is the caller's business.
// - It fails with TimeoutError when no complete answer arrived within the request's time-out,
//   and with NetworkError when no answer could be had at all (refused connection, failed name
//   lookup, reset, TLS failure).
// - A request without a time-out of its own gets kDefaultHttpTimeout: a service that accepts
//   the connection and never answers must not leave a sign-in or a refresh waiting forever.
// - Header names are sent exactly as given; the product always uses lower-case names.
// - Nothing here logs requests or bodies: they carry tokens and keys.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/task.h"

namespace brem {

inline constexpr Duration kDefaultHttpTimeout = std::chrono::seconds(60);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Duration> timeout;  // absent: kDefaultHttpTimeout

  [[nodiscard]] Duration effectiveTimeout() const { return timeout.value_or(kDefaultHttpTimeout); }

  [[nodiscard]] const std::string* header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

struct HttpResponse {
  int status = 0;
  std::string body;

  [[nodiscard]] bool isSuccess() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Task<HttpResponse> send(HttpRequest request) = 0;
};

}  // namespace brem
