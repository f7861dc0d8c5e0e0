// The libcurl client's connections across a route change, against a local server that keeps
// connections alive: which connection a request arrives on is told by the client's port.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/curl_http_client.h"
#include "runtime/future.h"
#include "runtime/route_changes.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

using namespace std::chrono_literals;

namespace brem::testing {
namespace {

class CurlRouteChangeTest : public ::testing::Test {
 protected:
  CurlRouteChangeTest() {
    server_.route("GET", "/ip", CannedResponse{200, "{}"});
    server_.route("GET", "/slow", [](const RecordedRequest&) {
      std::this_thread::sleep_for(300ms);
      return CannedResponse{200, "late"};
    });
  }

  Task<HttpResponse> get(const std::string& path) {
    HttpRequest request;
    request.url = server_.baseUrl() + path;
    return withTimeout(loop_, http_.send(request), 15s, "GET " + path);
  }

  // The client port the latest request arrived from.
  int lastPort() const { return server_.requests().back().remotePort; }

  LocalHttpServer server_;
  MockTimeEventLoop loop_;
  ResolvedAddressBook addresses_;
  RouteChanges routes_;
  CurlHttpClient http_{loop_, addresses_, routes_};
};

TEST_F(CurlRouteChangeTest, NoConnectionIsReusedAcrossARouteChange) {
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  const int first = lastPort();
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  ASSERT_EQ(lastPort(), first) << "the server must keep connections alive for this test to mean anything";

  routes_.announce();  // the tunnel came up
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  const int afterUp = lastPort();
  EXPECT_NE(afterUp, first);
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  EXPECT_EQ(lastPort(), afterUp) << "connections are reused again between changes";

  routes_.announce();  // and went down again
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  EXPECT_NE(lastPort(), afterUp);
  EXPECT_NE(lastPort(), first);
}

// A request on its way at the change finishes on its own connection, and that connection is
// never handed to a later request.
TEST_F(CurlRouteChangeTest, ARequestInFlightAtTheChangeFinishesAndItsConnectionIsNotReused) {
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  const int idle = lastPort();

  bool done = false;
  HttpResponse slow;
  auto collect = [](Task<HttpResponse> answer, bool& finished, HttpResponse& out) -> Task<void> {
    out = co_await std::move(answer);
    finished = true;
  };
  spawn(loop_, collect(get("/slow"), done, slow));
  ASSERT_TRUE(loop_.runUntil([&] { return !server_.requests().empty() && server_.requests().back().path == "/slow"; },
                             1min, 10s));
  const int slowPort = lastPort();
  EXPECT_EQ(slowPort, idle);

  routes_.announce();
  // A request during the change, while the slow one is still out, gets a connection of its own.
  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  const int during = lastPort();
  EXPECT_NE(during, slowPort);

  ASSERT_TRUE(loop_.runUntil([&] { return done; }, 1min, 10s));
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "late");

  ASSERT_EQ(runTask(loop_, get("/ip")).status, 200);
  EXPECT_NE(lastPort(), slowPort);
  EXPECT_EQ(lastPort(), during) << "a connection opened after the change is reused";
}

}  // namespace
}  // namespace brem::testing
