#pragma once
// CurlHttpClient: HttpClient on libcurl.
//
// Transfers run on one worker thread that drives curl multi handles (one per connection pool,
// see below), so several requests proceed at once without blocking the loop; each result is
// posted back to the loop. Time-outs are enforced by curl on the real clock. The thread starts
// with the first request and loads libcurl then (curl_library.h): a client nobody uses costs
// nothing.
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
// Connections across a route change. Connections are kept open and reused, but never across a
// change announced on the client's RouteChanges (route_changes.h; the process's own unless one
// is given, so every client follows the tunnel without being told): a transfer started after an
// announcement always opens a new connection, and the connections opened before it are closed
// as soon as no transfer of before uses them. Transfers in flight at the change are left to
// finish or time out on their own connection: not every connection dies with the change (the
// loopback, the service's addresses kept outside the tunnel, direct connections during a relay
// switch), cutting them would fail requests that may well succeed, and repeating them could send
// a provisioning twice. Names are looked up afresh after a change too, as the tunnel's DNS may
// answer differently.
//
// Lifetime: the loop must outlive the client. Destroying the client stops the worker; every
// request still in flight fails with a NetworkError saying that the client was shut down.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/http_client.h"
#include "runtime/route_changes.h"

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
  explicit CurlHttpClient(EventLoop& loop, ResolvedAddressBook& addresses = ResolvedAddressBook::shared(),
                          RouteChanges& routes = RouteChanges::process());
  ~CurlHttpClient() override;

  Task<HttpResponse> send(HttpRequest request) override;

 private:
  class Worker;
  EventLoop& loop_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace brem
