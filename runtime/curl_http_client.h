#pragma once
// CurlHttpClient: HttpClient on libcurl.
//
// Transfers run on one worker thread that drives a curl multi handle, so several requests
// proceed at once without blocking the loop; each result is posted back to the loop.
// Time-outs are enforced by curl on the real clock.
//
// Each transfer holds a PendingWork of the loop until its result is posted (event_loop.h).
//
// Lifetime: the loop must outlive the client. Destroying the client stops the worker; every
// request still in flight fails with a NetworkError saying that the client was shut down.

#include <memory>

#include "runtime/http_client.h"

namespace brem {

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(EventLoop& loop);
  ~CurlHttpClient() override;

  Task<HttpResponse> send(HttpRequest request) override;

 private:
  class Worker;
  EventLoop& loop_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace brem
