#pragma once
// Renders the splash, the login screen (idle, waiting, error), the home screen's dashboard (not
// connected, connected, reconnecting, blocked by the kill switch), its settings view and the
// subscription prompt in both themes to PNG files, with the real views over a client that lives
// in memory on mock time: nothing is stored and no network is used. Needs a QApplication (the offscreen platform is enough).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/app/url_launcher.h"
#include "client/auth/auth_controller.h"
#include "runtime/binary_messenger.h"
#include "runtime/fake_http_client.h"
#include "runtime/method_channel.h"
#include "runtime/mock_time_event_loop.h"

namespace brem::ui {

class HomeView;

// A signed-in client in memory: a scripted service (entitled, four regions, an update
// published) and a host side that answers the tunnel's status with `tunnelStatus`,
// `tunnelBlocking` and `tunnelCause`, and whose "stop" lifts the block. Also what the home
// screen's benchmark runs against.
struct InMemoryHome {
  InMemoryHome();
  ~InMemoryHome();
  // A new home view over it (shown by the caller); `dialogs` null for the real ones.
  [[nodiscard]] std::unique_ptr<HomeView> makeView();

  MockTimeEventLoop loop;
  FakeHttpClient http{loop};
  MessengerPair pair{loop, loop};
  RecordingUrlLauncher urls;
  std::unique_ptr<AuthController> auth;
  MethodChannel hostTunnel{pair.host(), "com.zoriver.vpn/tunnel"};
  // Answers the host's preferences and refuses launch at login, as a desktop without autostart.
  MethodChannel hostApp{pair.host(), "com.zoriver.vpn/app"};
  int tunnelStatus = 1;
  bool tunnelBlocking = false;
  std::optional<std::string> tunnelCause;
};

// A session controller restored from an in-memory store holding a valid session for
// "someone@example.com" (initialised, the loop run until idle).
[[nodiscard]] std::unique_ptr<AuthController> makeSignedInAuth(MockTimeEventLoop& loop, HttpClient& http);

// Returns 0 when every picture was written, 1 otherwise (the failing path on standard error).
int renderScreenshots(const std::filesystem::path& directory);

// The update center (an update published, and up to date) in both themes; part of the above.
int renderUpdateCenterScreenshots(const std::filesystem::path& directory);

}  // namespace brem::ui
