#pragma once
// MenuBarCommands: the command line's requests to the running instance, carried out the way
// the tray carries out its own (the same menu-bar requests to the client, which decides; the
// same fallbacks to the tunnel when no client screen answers).
//
// A request is a list of words (`status`, `connect europe-west3`, ...); the reply is an exit
// code, one line for people and a map for scripts (`--json`). Exit codes: 0 done, 1 refused
// or failed (the message is the client's when it gave one), 2 usage, kExitNoSubscription for a
// connect refused for want of an active subscription (answered at once; the window shows its
// prompt). Main loop only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app/channel_bridge.h"
#include "host/app/host_preferences.h"
#include "host/tunnel/detailed_status.h"
#include "host/tunnel/vpn_tunnel_manager.h"
#include "runtime/task_scope.h"
#include "runtime/value.h"

namespace brem {

// 3 is taken by the command line itself: no running instance.
inline constexpr int kExitNoSubscription = 4;

struct CommandReply {
  int exitCode = 0;
  std::string message;
  ValueMap data;
};

// `status` when no client screen answers: the tunnel manager's detailed status alone. The line
// says "connected (LABEL)" only for status 3, "reconnecting (LABEL)" for 4, "blocked by the kill
// switch (CAUSE)" while the firewall blocks with no tunnel up, else "not connected", with the
// cause when there is one.
[[nodiscard]] CommandReply tunnelStatusReply(const DetailedStatus& tunnel, const std::string& label);
// `disconnect` when no client screen answers, after the host's stop: done only when the tunnel
// reads down and no longer blocked; otherwise refused with what still holds.
[[nodiscard]] CommandReply stopOutcomeReply(const DetailedStatus& tunnel);
// "blocked by the kill switch", with the cause in parentheses when there is one.
[[nodiscard]] std::string blockedLine(const std::optional<std::string>& cause);

class MenuBarCommands {
 public:
  static constexpr Duration kStopTimeout = std::chrono::seconds(3);
  static constexpr Duration kConnectTimeout = std::chrono::seconds(20);
  static constexpr Duration kConnectPollInterval = std::chrono::milliseconds(250);

  struct Dependencies {
    EventLoop& loop;
    HostPreferences& preferences;
    ChannelBridge& bridge;
    VpnTunnelManager& manager;
    std::function<void(const std::string& url)> openUrl;
    // Called after the reply has been sent.
    std::function<void()> quit;
  };

  explicit MenuBarCommands(Dependencies deps) : d_(std::move(deps)) {}

  Task<CommandReply> run(std::vector<std::string> words);
  // What `quit` asks for once its reply is out.
  void quitAfterReply() const {
    if (d_.quit) d_.quit();
  }

 private:
  Task<CommandReply> status();
  Task<CommandReply> connect(std::string regionId);
  Task<CommandReply> disconnect();
  Task<CommandReply> setPq(bool enabled);

  Dependencies d_;
  TaskScope scope_{d_.loop};
};

}  // namespace brem
