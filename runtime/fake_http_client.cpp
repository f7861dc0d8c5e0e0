#include "runtime/fake_http_client.h"

#include "runtime/errors.h"

namespace brem {

void FakeHttpClient::on(std::string method, std::string urlPrefix, Responder responder, Duration delay) {
  routes_.push_back(Route{std::move(method), std::move(urlPrefix), std::move(responder), delay});
}

void FakeHttpClient::on(std::string method, std::string urlPrefix, HttpResponse response, Duration delay) {
  on(std::move(method), std::move(urlPrefix), [response](const HttpRequest&) { return response; }, delay);
}

std::vector<HttpRequest> FakeHttpClient::requestsTo(const std::string& fragment) const {
  std::vector<HttpRequest> matching;
  for (const auto& request : requests_) {
    if (request.url.find(fragment) != std::string::npos) matching.push_back(request);
  }
  return matching;
}

Task<HttpResponse> FakeHttpClient::send(HttpRequest request) {
  requests_.push_back(request);
  const Route* route = nullptr;
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method == request.method && request.url.rfind(it->urlPrefix, 0) == 0) {
      route = &*it;
      break;
    }
  }
  Duration delay = route ? route->delay : Duration::zero();
  Responder responder = route ? route->responder : Responder([](const HttpRequest&) {
    return HttpResponse{404, "no route"};
  });
  if (delay >= request.effectiveTimeout()) {
    co_await sleepFor(loop_, request.effectiveTimeout());
    throw TimeoutError(request.method + " " + request.url + " timed out");
  }
  // Always answer through the loop, as a real transfer would.
  co_await sleepFor(loop_, delay);
  co_return responder(request);
}

}  // namespace brem
