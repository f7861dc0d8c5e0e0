#pragma once
// FakeHttpClient: a scripted HttpClient for logic tests, on the loop's (mock) time.
//
// Routes match a method and a URL prefix; the most recently added matching route answers, so a
// test can override a fixture's default. An answer can be delayed on loop time, and a request
// whose time-out (kDefaultHttpTimeout when it sets none) is shorter than the delay fails with TimeoutError when its time-out passes,
// exactly as the real client would. A route may also throw (NetworkError, ...). Unmatched
// requests get 404 "no route". Every request is recorded in order.

#include <functional>
#include <string>
#include <vector>

#include "runtime/http_client.h"

namespace brem {

class FakeHttpClient final : public HttpClient {
 public:
  using Responder = std::function<HttpResponse(const HttpRequest&)>;

  explicit FakeHttpClient(EventLoop& loop) : loop_(loop) {}

  void on(std::string method, std::string urlPrefix, Responder responder, Duration delay = Duration::zero());
  void on(std::string method, std::string urlPrefix, HttpResponse response, Duration delay = Duration::zero());

  Task<HttpResponse> send(HttpRequest request) override;

  [[nodiscard]] const std::vector<HttpRequest>& requests() const { return requests_; }
  // Requests whose URL contains `fragment`.
  [[nodiscard]] std::vector<HttpRequest> requestsTo(const std::string& fragment) const;
  void clearRequests() { requests_.clear(); }

 private:
  struct Route {
    std::string method;
    std::string urlPrefix;
    Responder responder;
    Duration delay;
  };
  EventLoop& loop_;
  std::vector<Route> routes_;
  std::vector<HttpRequest> requests_;
};

}  // namespace brem
