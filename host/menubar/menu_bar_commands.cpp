#include "host/menubar/menu_bar_commands.h"

#include "host/menubar/client_requests.h"
#include "host/menubar/menu_bar_controller.h"
#include "runtime/errors.h"

namespace brem {

namespace {

CommandReply usage(std::string message) { return CommandReply{2, std::move(message), {}}; }

CommandReply fromAnswer(const MenuActionResult& answer, const std::string& done, const std::string& fallback) {
  if (answer.accepted == true) return CommandReply{0, done, ValueMap{{"accepted", true}}};
  std::string reason = answer.reason.value_or("refused");
  std::string message = answer.message.value_or(reason == "busy" ? "BREM VPN is busy; try again in a moment."
                                                : reason == "login_required" ? "Sign in required."
                                                : reason == "subscription_required"
                                                    ? "Active subscription required."
                                                    : fallback);
  const int code = reason == "subscription_required" ? kExitNoSubscription : 1;
  return CommandReply{code, message, ValueMap{{"accepted", false}, {"reason", reason}, {"message", message}}};
}

bool knownRegion(const std::string& id) {
  for (const MenuBarServer& server : kMenuBarServers) {
    if (id == server.regionId) return true;
  }
  return false;
}

}  // namespace

Task<CommandReply> MenuBarCommands::run(std::vector<std::string> words) {
  if (words.empty()) co_return usage("missing command");
  const std::string& command = words.front();
  std::size_t operands = words.size() - 1;
  if (command == "status" && operands == 0) co_return co_await scope_.run(status());
  if (command == "connect" && operands <= 1) {
    std::string region = operands ? words[1] : d_.preferences.menuBarSelectedRegionId();
    if (!knownRegion(region)) co_return usage("unknown region \"" + region + "\" (see: brem-vpn regions)");
    co_return co_await scope_.run(connect(region));
  }
  if (command == "disconnect" && operands == 0) co_return co_await scope_.run(disconnect());
  if (command == "regions" && operands == 0) {
    ValueList list;
    std::string text;
    for (const MenuBarServer& server : kMenuBarServers) {
      list.push_back(ValueMap{{"regionId", server.regionId}, {"label", server.plainLabel}});
      text += std::string(server.regionId) + "\t" + server.plainLabel + "\n";
    }
    if (!text.empty()) text.pop_back();
    co_return CommandReply{0, text, ValueMap{{"regions", std::move(list)}}};
  }
  if (command == "pq" && operands == 1 && (words[1] == "on" || words[1] == "off")) {
    co_return co_await scope_.run(setPq(words[1] == "on"));
  }
  if (command == "open" && operands == 1 && !words[1].empty()) {
    if (d_.openUrl) d_.openUrl(words[1]);
    co_return CommandReply{0, "", {}};
  }
  if (command == "quit" && operands == 0) co_return CommandReply{0, "quitting", {}};
  co_return usage("unknown command or wrong arguments: " + command);
}

Task<CommandReply> MenuBarCommands::status() {
  std::optional<Value> reply = co_await invokeClient(d_.bridge, "menuBarGetState", Value());
  if (std::optional<ValueMap> state = normalizeStatePayload(reply)) {
    // The login screen does not read the tunnel; a block held under it is the host's to tell.
    if (!state->find("blocking")) {
      DetailedStatus tunnel = co_await d_.manager.statusDetailed();
      state->set("blocking", tunnel.blocking);
      if (tunnel.cause && !state->find("cause")) state->set("cause", *tunnel.cause);
    }
    auto text = [&](const char* key, const char* fallback) {
      const Value* v = state->find(key);
      return v && v->isString() ? *v->asString() : std::string(fallback);
    };
    auto flag = [&](const char* key) {
      const Value* v = state->find(key);
      return v && v->isBool() && *v->asBool();
    };
    bool connected = flag("connected");
    bool reconnecting = connected && flag("reconnecting");
    bool blocking = flag("blocking");
    ValueMap data{{"connected", connected},
                  {"reconnecting", reconnecting},
                  {"blocking", blocking},
                  {"busy", flag("busy")},
                  {"screen", text("screen", "home")},
                  {"selectedRegionId", text("selectedRegionId", text("regionId", "Auto").c_str())},
                  {"selectedRegionLabel", text("selectedRegionLabel", text("regionLabel", "Auto").c_str())},
                  {"connectedRegionId", text("connectedRegionId", "Auto")},
                  {"connectedRegionLabel", text("connectedRegionLabel", "Auto")},
                  {"pqEnabled", flag("pqEnabled")}};
    std::optional<std::string> cause;
    if (const Value* given = state->find("cause"); given && given->isString()) cause = *given->asString();
    if (cause) data.set("cause", *cause);
    std::optional<std::string> reason;
    if (const Value* given = state->find("reason"); given && given->isString()) reason = *given->asString();
    if (reason) data.set("reason", *reason);
    const std::string label = text("connectedRegionLabel", "Auto");
    std::string line;
    if (reconnecting) {
      line = "reconnecting to " + label;
    } else if (connected) {
      line = "connected to " + label;
    } else if (blocking) {
      line = blockedLine(cause);
    } else {
      line = flag("busy") ? "busy" : "not connected";
      if (std::optional<std::string> why = cause ? cause : reason) line += " (" + *why + ")";
    }
    co_return CommandReply{0, line, std::move(data)};
  }
  // No client screen answers (start-up): the tunnel alone tells.
  DetailedStatus tunnel = co_await d_.manager.statusDetailed();
  // The label is that of the last configuration the client provisioned, which is what runs.
  std::string label = d_.preferences.readString(hostkeys::kLastRegionLabel).value_or("Auto");
  co_return tunnelStatusReply(tunnel, label);
}

std::string blockedLine(const std::optional<std::string>& cause) {
  return cause ? "blocked by the kill switch (" + *cause + ")" : "blocked by the kill switch";
}

CommandReply tunnelStatusReply(const DetailedStatus& tunnel, const std::string& label) {
  const bool connected = tunnel.statusRaw == 3 || tunnel.statusRaw == 4;
  const bool reconnecting = tunnel.statusRaw == 4;
  std::string line;
  if (reconnecting) {
    line = "reconnecting (" + label + ")";
  } else if (connected) {
    line = "connected (" + label + ")";
  } else if (tunnel.blocking) {
    line = blockedLine(tunnel.cause);
  } else {
    line = tunnel.cause ? "not connected (" + *tunnel.cause + ")" : "not connected";
  }
  ValueMap data{{"connected", connected},
                {"reconnecting", reconnecting},
                {"blocking", tunnel.blocking},
                {"tunnelStatus", tunnel.statusRaw},
                {"regionLabel", label}};
  if (tunnel.cause) data.set("cause", *tunnel.cause);
  return CommandReply{0, std::move(line), std::move(data)};
}

Task<CommandReply> MenuBarCommands::connect(std::string regionId) {
  // A terminal cannot close the subscription prompt: the client refuses at once and leaves the
  // prompt to the window.
  Value arguments =
      ValueMap{{"regionId", regionId}, {"fromMenuBar", false}, {"forceRefresh", true}, {"replyBeforePrompt", true}};
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient(d_.bridge, "menuBarConnect", std::move(arguments)));
  if (answer.accepted || answer.reason) co_return fromAnswer(answer, "connected", "Failed to connect.");
  // Nobody decided: the host connects alone with the last configuration, as the tray does.
  std::optional<std::string> config = d_.preferences.readString(hostkeys::kLastWgQuickConfig);
  if (!config || config->empty()) co_return CommandReply{1, "Sign in and connect once in the window first.", {}};
  std::optional<std::string> tcp = d_.preferences.readString(hostkeys::kLastTransportTcpEndpoint);
  if (tcp && tcp->empty()) tcp.reset();
  try {
    co_await d_.manager.start(std::move(*config), std::move(tcp),
                              killSwitchFrom(d_.preferences.lastKillSwitchEnabled()));
  } catch (const std::exception& e) {
    co_return CommandReply{1, e.what(), {}};
  }
  // A started tunnel reports connecting first; the command ends when it reads up, as the
  // client's own connect does.
  for (Duration waited{}; waited < kConnectTimeout; waited += kConnectPollInterval) {
    std::int64_t status = co_await d_.manager.status();
    if (status == 3 || status == 4) co_return CommandReply{0, "connected (last configuration)", ValueMap{{"accepted", true}}};
    co_await sleepFor(d_.loop, kConnectPollInterval);
  }
  co_return CommandReply{1, "The tunnel did not come up.", ValueMap{{"accepted", false}}};
}

Task<CommandReply> MenuBarCommands::disconnect() {
  // The client's disconnect always reaches the host's stop and accepts only once the tunnel reads
  // down and unblocked.
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient(d_.bridge, "menuBarDisconnect", Value()));
  if (answer.accepted == true || answer.reason == "busy") {
    co_return fromAnswer(answer, "disconnected", "Failed to disconnect.");
  }
  // No client screen, the login screen, or a client whose stop left something behind: the host
  // stops alone, and says it is done only once the tunnel reads that way.
  co_await d_.manager.stopAndWait(kStopTimeout);
  DetailedStatus tunnel = co_await d_.manager.statusDetailed();
  co_return stopOutcomeReply(tunnel);
}

CommandReply stopOutcomeReply(const DetailedStatus& tunnel) {
  const bool up = tunnel.statusRaw == 3 || tunnel.statusRaw == 4;
  std::optional<std::string> failure;
  if (up) {
    failure = "The tunnel is still up.";
  } else if (tunnel.blocking) {
    failure = "Still " + blockedLine(tunnel.cause) + ".";
  }
  if (!failure) return CommandReply{0, "disconnected", ValueMap{{"accepted", true}}};
  return CommandReply{1, *failure,
                      ValueMap{{"accepted", false}, {"reason", "disconnect_failed"}, {"message", *failure}}};
}

Task<CommandReply> MenuBarCommands::setPq(bool enabled) {
  d_.preferences.writeBool(hostkeys::kPqEnabled, enabled);
  Value arguments = ValueMap{{"enabled", enabled}};
  (void)co_await invokeClient(d_.bridge, "menuBarSetPqEnabled", std::move(arguments));
  co_return CommandReply{0, enabled ? "post-quantum on" : "post-quantum off", ValueMap{{"pqEnabled", enabled}}};
}

}  // namespace brem
