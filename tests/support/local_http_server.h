#pragma once
// LocalHttpServer: a real HTTP server on 127.0.0.1 (random port) for tests that must see what
// the real libcurl client puts on the wire. Every request is recorded; answers come from
// routes the test sets (method + exact path), 404 otherwise.
//
// The server runs on its own thread; `requests()` and `route` are safe to call from the test.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brem::testing {

struct RecordedRequest {
  std::string method;
  std::string path;         // without the query
  std::string rawTarget;    // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  int remotePort = -1;      // the client's port: tells one connection from another

  [[nodiscard]] std::string header(const std::string& lowerName) const;
};

struct CannedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class LocalHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  LocalHttpServer();
  ~LocalHttpServer();

  void route(const std::string& method, const std::string& path, CannedResponse response);
  void route(const std::string& method, const std::string& path, Handler handler);

  [[nodiscard]] std::string baseUrl() const;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace brem::testing
