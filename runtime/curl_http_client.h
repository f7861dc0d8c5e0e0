#pragma once
// CurlHttpClient: HttpClient on libcurl.
//
// Transfers run on one worker thread that drives a curl multi handle, so several requests
// proceed at once without blocking the loop; each result is posted back to the loop.
// Time-outs are enforced by curl on the real clock.
//
// Each transfer holds a PendingWork of the loop until its result is posted (event_loop.h).
//
// Names through a block. Every answered transfer records the address its host name led to. A
// transfer whose name then does not resolve is tried once more at that address (libcurl's
// connect-to list), with the name kept for TLS and the Host header: while the kill switch holds
// every packet outside the tunnel, DNS fails but the service's own addresses stay allowed, and
// signing in or connecting again must still reach them. The book is shared by every client of
// the process unless one is given.
//
// Lifetime: the loop must outlive the client. Destroying the client stops the worker; every
// request still in flight fails with a NetworkError saying that the client was shut down.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/http_client.h"

namespace brem {

// The address each "host:port" last led to; safe to use from any thread.
class ResolvedAddressBook {
 public:
  static ResolvedAddressBook& shared();

  void remember(const std::string& hostAndPort, const std::string& address);
  [[nodiscard]] std::optional<std::string> lastAddress(const std::string& hostAndPort) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> addresses_;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(EventLoop& loop, ResolvedAddressBook& addresses = ResolvedAddressBook::shared());
  ~CurlHttpClient() override;

  Task<HttpResponse> send(HttpRequest request) override;

 private:
  class Worker;
  EventLoop& loop_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace brem
