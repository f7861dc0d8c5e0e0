#include "tests/support/local_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace brem::testing {

std::string RecordedRequest::header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == lowerName) return value;
  }
  return "";
}

struct LocalHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> routes;
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.rawTarget = request.target;
    for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
    recorded.body = request.body;
    recorded.remotePort = request.remote_port;
    Handler handler;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(recorded);
      auto it = impl_->routes.find({request.method, request.path});
      if (it != impl_->routes.end()) handler = it->second;
    }
    CannedResponse answer = handler ? handler(recorded) : CannedResponse{404, "no route", "text/plain"};
    response.status = answer.status;
    response.set_content(answer.body, answer.contentType.c_str());
  };
  for (const char* pattern : {".*"}) {
    impl_->server.Get(pattern, handle);
    impl_->server.Post(pattern, handle);
    impl_->server.Delete(pattern, handle);
    impl_->server.Put(pattern, handle);
  }
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The socket is bound and listening once bind_to_any_port returns, so connections queue up
  // even before the accept loop runs; wait for it anyway so stop() never races the start.
  while (!impl_->server.is_running()) std::this_thread::yield();
}

LocalHttpServer::~LocalHttpServer() {
  impl_->server.stop();
  impl_->thread.join();
}

void LocalHttpServer::route(const std::string& method, const std::string& path, CannedResponse response) {
  route(method, path, [response](const RecordedRequest&) { return response; });
}

void LocalHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

std::string LocalHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace brem::testing
