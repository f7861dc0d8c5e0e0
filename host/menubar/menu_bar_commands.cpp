#include "host/menubar/menu_bar_commands.h"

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
                                                                             : fallback);
  return CommandReply{1, message, ValueMap{{"accepted", false}, {"reason", reason}, {"message", message}}};
}

bool knownRegion(const std::string& id) {
  for (const MenuBarServer& server : kMenuBarServers) {
    if (id == server.regionId) return true;
  }
  return false;
}

}  // namespace

Task<std::optional<Value>> MenuBarCommands::invokeClient(std::string method, Value arguments) {
  std::shared_ptr<MethodChannel> channel = d_.bridge.appChannel();
  if (!channel) co_return std::nullopt;
  try {
    co_return co_await channel->invokeMethod(std::move(method), std::move(arguments));
  } catch (const Error&) {
    co_return std::nullopt;
  }
}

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
  std::optional<Value> reply = co_await invokeClient("menuBarGetState", Value());
  if (std::optional<ValueMap> state = normalizeStatePayload(reply)) {
    auto text = [&](const char* key, const char* fallback) {
      const Value* v = state->find(key);
      return v && v->isString() ? *v->asString() : std::string(fallback);
    };
    auto flag = [&](const char* key) {
      const Value* v = state->find(key);
      return v && v->isBool() && *v->asBool();
    };
    bool connected = flag("connected");
    ValueMap data{{"connected", connected},
                  {"busy", flag("busy")},
                  {"screen", text("screen", "home")},
                  {"selectedRegionId", text("selectedRegionId", text("regionId", "Auto").c_str())},
                  {"selectedRegionLabel", text("selectedRegionLabel", text("regionLabel", "Auto").c_str())},
                  {"connectedRegionId", text("connectedRegionId", "Auto")},
                  {"connectedRegionLabel", text("connectedRegionLabel", "Auto")},
                  {"pqEnabled", flag("pqEnabled")}};
    if (const Value* reason = state->find("reason"); reason && reason->isString()) data.set("reason", *reason);
    std::string line = connected ? "connected to " + text("connectedRegionLabel", "Auto")
                       : flag("busy") ? "busy"
                                      : "not connected";
    if (const Value* reason = state->find("reason"); !connected && reason && reason->isString()) {
      line += " (" + *reason->asString() + ")";
    }
    co_return CommandReply{0, line, std::move(data)};
  }
  // No client screen answers (start-up): the tunnel alone tells.
  std::int64_t tunnel = co_await d_.manager.status();
  bool connected = tunnel == 3 || tunnel == 4;
  // The label is that of the last configuration the client provisioned, which is what runs.
  std::string label = d_.preferences.readString(hostkeys::kLastRegionLabel).value_or("Auto");
  co_return CommandReply{0, connected ? "connected (" + label + ")" : "not connected",
                         ValueMap{{"connected", connected}, {"tunnelStatus", tunnel}, {"regionLabel", label}}};
}

Task<CommandReply> MenuBarCommands::connect(std::string regionId) {
  // "fromMenuBar" false: a terminal cannot close the subscription prompt, so the client
  // refuses at once instead of waiting for one.
  Value arguments = ValueMap{{"regionId", regionId}, {"fromMenuBar", false}, {"forceRefresh", true}};
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient("menuBarConnect", std::move(arguments)));
  if (answer.accepted || answer.reason) co_return fromAnswer(answer, "connected", "Failed to connect.");
  // Nobody decided: the host connects alone with the last configuration, as the tray does.
  std::optional<std::string> config = d_.preferences.readString(hostkeys::kLastWgQuickConfig);
  if (!config || config->empty()) co_return CommandReply{1, "Sign in and connect once in the window first.", {}};
  std::optional<std::string> tcp = d_.preferences.readString(hostkeys::kLastTransportTcpEndpoint);
  if (tcp && tcp->empty()) tcp.reset();
  try {
    co_await d_.manager.start(std::move(*config), std::move(tcp),
                              d_.preferences.readBool(hostkeys::kLastKillSwitchEnabled, false));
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
  MenuActionResult answer = parseMenuActionResult(co_await invokeClient("menuBarDisconnect", Value()));
  if (answer.accepted) co_return fromAnswer(answer, "disconnected", "Failed to disconnect.");
  co_await d_.manager.stopAndWait(kStopTimeout);
  co_return CommandReply{0, "disconnected", ValueMap{{"accepted", true}}};
}

Task<CommandReply> MenuBarCommands::setPq(bool enabled) {
  d_.preferences.writeBool(hostkeys::kPqEnabled, enabled);
  Value arguments = ValueMap{{"enabled", enabled}};
  (void)co_await invokeClient("menuBarSetPqEnabled", std::move(arguments));
  co_return CommandReply{0, enabled ? "post-quantum on" : "post-quantum off", ValueMap{{"pqEnabled", enabled}}};
}

}  // namespace brem
