// The libcurl client against a real local server: answers that take real time, and a client
// destroyed while requests are in flight.
#include "runtime/curl_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "runtime/errors.h"
#include "runtime/future.h"
#include "runtime/worker_thread.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

// Blocks the server's handler until the test lets it go, so a request stays in flight.
class Gate {
 public:
  void arrive() {
    if (!arrivedOnce_.exchange(true)) arrived_.set_value();
  }
  bool waitForArrival() { return arrivedFuture_.wait_for(10s) == std::future_status::ready; }
  void open() { opened_.set_value(); }
  void waitUntilOpen() { openedFuture_.wait_for(10s); }

 private:
  std::atomic<bool> arrivedOnce_{false};
  std::promise<void> arrived_;
  std::future<void> arrivedFuture_ = arrived_.get_future();
  std::promise<void> opened_;
  std::shared_future<void> openedFuture_ = opened_.get_future().share();
};

TEST(CurlHttpClientTest, AVirtualTimeOutWaitsForARealAnswerAlreadyOnItsWay) {
  LocalHttpServer server;
  server.route("GET", "/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(300ms);  // the server's real time, which mock time must not outrun
    return CannedResponse{200, "{\"ok\":true}"};
  });
  MockTimeEventLoop loop;
  CurlHttpClient http(loop);
  // Something else keeps the queue busy with timers, as the status sync does in the app.
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    loop.postDelayed(1s, tick);
  };
  loop.post(tick);

  HttpRequest request;
  request.url = server.baseUrl() + "/slow";
  HttpResponse response = runTask(loop, withTimeout(loop, http.send(request), 15s, "GET /slow"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"ok\":true}");
}

TEST(CurlHttpClientTest, DestroyingTheClientFailsEveryRequestInFlight) {
  Gate gate;  // outlives the server, whose threads may still wait on it
  LocalHttpServer server;
  server.route("GET", "/hold", [&gate](const RecordedRequest&) {
    gate.arrive();
    gate.waitUntilOpen();
    return CannedResponse{200, "late"};
  });
  MockTimeEventLoop loop;
  std::vector<std::string> failures;
  int finished = 0;
  auto request = [&](HttpClient& http, std::string path) -> Task<void> {
    HttpRequest get;
    get.url = server.baseUrl() + path + "?token=secret";
    try {
      co_await http.send(get);
      failures.push_back("answered");
    } catch (const NetworkError& e) {
      failures.push_back(e.displayForm());
    }
    ++finished;
  };
  {
    CurlHttpClient http(loop);
    spawn(loop, request(http, "/hold"));
    ASSERT_TRUE(gate.waitForArrival());
    // A second request queued behind it may or may not have started; both must be answered.
    spawn(loop, request(http, "/hold"));
  }
  gate.open();
  ASSERT_TRUE(loop.runUntil([&] { return finished == 2; }, 1min, 10s));
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure.rfind("SocketException: the HTTP client was shut down before an answer arrived (GET ", 0), 0u)
        << failure;
    EXPECT_EQ(failure.find("secret"), std::string::npos) << "no query parameters in errors";
  }
}

// While the kill switch blocks, DNS fails but the service's addresses are still allowed: a name
// that no longer resolves is reached at the address it last led to, and still named in the
// request.
TEST(CurlHttpClientTest, ANameThatStopsResolvingIsReachedAtItsLastAddress) {
  LocalHttpServer server;
  server.route("GET", "/ping", CannedResponse{200, "{}"});
  MockTimeEventLoop loop;
  ResolvedAddressBook book;
  CurlHttpClient http(loop, book);
  const std::string port = std::to_string(server.port());

  HttpRequest request;
  request.url = "http://127.0.0.1:" + port + "/ping";
  EXPECT_EQ(runTask(loop, withTimeout(loop, http.send(request), 15s, "GET")).status, 200);
  EXPECT_EQ(book.lastAddress("127.0.0.1:" + port), "127.0.0.1");

  // A name under .invalid never resolves; its last address stands in.
  book.remember("brem-test.invalid:" + port, "127.0.0.1");
  request.url = "http://brem-test.invalid:" + port + "/ping";
  EXPECT_EQ(runTask(loop, withTimeout(loop, http.send(request), 15s, "GET")).status, 200);
  EXPECT_EQ(server.requests().back().header("host"), "brem-test.invalid:" + port);

  // A name never answered before still fails as the network error it is.
  request.url = "http://other-test.invalid:" + port + "/ping";
  EXPECT_THROW(runTask(loop, withTimeout(loop, http.send(request), 15s, "GET")), NetworkError);
}

TEST(WorkerThreadTest, MockTimeWaitsForAJobOnTheWorker) {
  MockTimeEventLoop loop;
  WorkerThread worker;
  auto slow = [] {
    std::this_thread::sleep_for(200ms);  // real blocking work, such as an fsync
    return 7;
  };
  EXPECT_EQ(runTask(loop, withTimeout(loop, worker.run(loop, slow), 15s, "slow job")), 7);

  // With the job done, nothing is pending and virtual time moves freely again.
  bool fired = false;
  loop.postDelayed(1h, [&] { fired = true; });
  loop.fastForwardBy(1h);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace brem::testing
