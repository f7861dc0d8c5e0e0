/*
 * Turns named method calls from the client into work on the tunnel manager, the preferences, the
 * bridge and the desktop. Each call runs as a coroutine in the task scope; its return value is the
 * reply, and a thrown ChannelError carries the code and text of a failure. Settings are written to
 * the preferences before the action they describe, so a failed action still leaves the request on
 * record. Names that match no branch end in NotImplementedError.
 */
#include "host/app/host_channel_handlers.h"

#include <filesystem>

#include "host/core/host_error.h"

namespace brem {

namespace {

// Null stands for both an absent key and a value that is not text. The result points into
// `arguments` and is valid only as long as that is.
const std::string* stringArgument(const Value& arguments, const char* key) {
  const Value* value = arguments.get(key);
  return value ? value->asString() : nullptr;
}

// A boolean argument may arrive as a boolean or as a number.
std::optional<bool> boolArgument(const Value& arguments, const char* key) {
  // Absent and unusable values both give nothing, which leaves the caller to choose between an
  // error and a default. Numbers follow the C rule: 0 and 0.0 are false, 1 or -2 is true.
  const Value* value = arguments.get(key);
  if (!value) return std::nullopt;
  if (const bool* b = value->asBool()) return *b;
  if (const std::int64_t* i = value->asInt()) return *i != 0;
  if (const double* d = value->asDouble()) return *d != 0.0;
  return std::nullopt;
}

// A file URL names an absolute path; a relative one is taken from the working directory.
std::string fileUrl(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Normalising is purely textual: "/a/./b/../c" becomes "/a/c" without looking at the disk, so
  // symbolic links are not resolved. If no absolute path can be formed, the text is used as given.
  std::string full = error ? path : absolute.lexically_normal().string();
  std::string url = "file://";
  // The unsigned type matters: a negative char would be an invalid argument to isalnum and would
  // give a negative index into kHex.
  for (unsigned char c : full) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace

HostChannelHandlers::HostChannelHandlers(Dependencies deps)
    : d_(deps), tunnelChannel_(deps.messenger, channels::kTunnel) {
  // The call is moved into the coroutine's own parameter, so its method name and arguments survive
  // any suspension.
  tunnelRegistration_ = tunnelChannel_.setMethodCallHandler(
      [this](MethodCall call) { return scope_.run(handleTunnelCall(std::move(call))); });
  appChannel_ = std::make_shared<MethodChannel>(deps.messenger, channels::kApp);
  // The channel has to be in the bridge before the flush, whose task does nothing when it finds
  // none.
  d_.bridge.setAppChannel(appChannel_);
  d_.bridge.flushPendingAuthCallbacks();
  appRegistration_ = appChannel_->setMethodCallHandler(
      [this](MethodCall call) { return scope_.run(handleAppCall(std::move(call))); });
}

// The bridge shares the app channel and can keep it alive after this object, so the handlers,
// which capture `this`, must be removed explicitly. Among the members scope_ goes first, being
// declared last, while the channels and references its tasks use still exist.
HostChannelHandlers::~HostChannelHandlers() {
  tunnelChannel_.removeMethodCallHandler(tunnelRegistration_);
  appChannel_->removeMethodCallHandler(appRegistration_);
}

Task<Value> HostChannelHandlers::handleTunnelCall(MethodCall call) {
  const std::string& method = call.method;
  if (method == "start") co_return co_await start(std::move(call.arguments));
  if (method == "stop") {
    // No completion is awaited here, so the reply does not prove that the tunnel is down.
    d_.manager.stop();
    co_return Value();
  }
  if (method == "resetProfile") {
    std::optional<HostError> failure = co_await captureHostError(d_.manager.resetProfile());
    if (failure) throw ChannelError("reset_failed", failure->localizedDescription());
    co_return Value();
  }
  if (method == "status") co_return Value(co_await d_.manager.status());
  if (method == "runtimeConfig") {
    std::optional<std::string> configuration = co_await d_.manager.runtimeConfiguration();
    // Having no configuration is a normal answer, an empty Value, and not an error.
    co_return configuration ? Value(*configuration) : Value();
  }
  if (method == "statusDetailed") co_return co_await statusDetailed();
  if (method == "lastError") {
    std::optional<LastErrorPayload> payload = d_.manager.lastErrorPayload();
    co_return payload ? Value(payload->toValue()) : Value();
  }
  if (method == "clearLastError") {
    d_.manager.clearLastError();
    co_return Value();
  }
  if (method == "openFile") {
    const std::string* path = stringArgument(call.arguments, "path");
    if (!path || path->empty()) throw ChannelError("bad_args", "Missing path");
    (void)d_.workspace.openUrl(fileUrl(*path));
    // The result of openUrl is discarded, so this reply says that the request was passed on, not
    // that an application opened the file.
    co_return Value();
  }
  if (method == "openFileWithBundleId") {
    const std::string* path = stringArgument(call.arguments, "path");
    const std::string* bundleId = stringArgument(call.arguments, "bundleId");
    // The identifier is only checked for presence; its value has no influence on which application
    // opens the file.
    if (!path || path->empty() || !bundleId || bundleId->empty()) {
      throw ChannelError("bad_args", "Missing path/bundleId");
    }
    // Linux desktops have no application registry by bundle identifier: the file opens with
    // the default application, as it does when the identifier is unknown.
    (void)d_.workspace.openUrl(fileUrl(*path));
    co_return Value();
  }
  if (method == "openSystemSettings") co_return openSystemSettings();
  throw NotImplementedError(method, channels::kTunnel);
}

Task<Value> HostChannelHandlers::start(Value arguments) {
  // These pointers refer to `arguments`, which is taken by value and so lives in the coroutine
  // frame across the co_await below.
  const std::string* config = stringArgument(arguments, "config");
  if (!config || config->empty()) throw ChannelError("bad_args", "Missing config");
  const std::string* tcp = stringArgument(arguments, "transportTcpEndpoint");
  const std::string* label = stringArgument(arguments, "regionLabel");
  std::string endpoint = tcp ? *tcp : "";
  // Stored before the manager runs, so they describe the last request even when it fails.
  d_.preferences.writeString(hostkeys::kLastWgQuickConfig, *config);
  // A missing endpoint is stored as empty text, so the endpoint of an earlier start does not
  // linger beside the new configuration.
  d_.preferences.writeString(hostkeys::kLastTransportTcpEndpoint, endpoint);
  d_.preferences.writeString(hostkeys::kLastRegionLabel, label ? *label : "Auto");
  // The client always says; a caller that does not gets the client's default, not the opposite.
  bool killSwitch = boolArgument(arguments, "killSwitchEnabled").value_or(true);
  d_.preferences.writeBool(hostkeys::kLastKillSwitchEnabled, killSwitch);

  // Absent and empty endpoints are the same to the manager: both arrive as no transport at all.
  std::optional<std::string> transport;
  if (!endpoint.empty()) transport = endpoint;
  std::optional<HostError> failure = co_await captureHostError(d_.manager.start(*config, transport, killSwitchFrom(killSwitch)));
  // The failure's userInfo travels as the error details, beside the message.
  if (failure) throw ChannelError("start_failed", failure->channelMessage(), Value(failure->userInfo()));
  co_return Value();
}

Task<Value> HostChannelHandlers::statusDetailed() {
  DetailedStatus record = co_await d_.manager.statusDetailed();
  ValueMap map = record.toValue();
  // Read after the await, so an error recorded while the status was being gathered is included.
  std::optional<LastErrorPayload> payload = d_.manager.lastErrorPayload();
  if (payload && !payload->message.empty()) {
    const Value* existing = map.find("lastError");
    const std::string* existingText = existing ? existing->asString() : nullptr;
    // The record's own text wins. With "" in the record and "timed out" in the payload the client
    // sees "timed out"; with "no route" in the record that stays.
    if (!existingText || existingText->empty()) map.set("lastError", payload->message);
  }
  co_return Value(std::move(map));
}

// Every page the client may ask for (extensions, login items, privacy, general) is about the
// VPN's permission to run; on Linux that is the desktop's network settings, where the
// connection and its DNS can be looked at. Which program shows them depends on the desktop.
Value HostChannelHandlers::openSystemSettings() {
  const std::string desktop = d_.programs.currentDesktop();
  const std::vector<std::vector<std::string>> commands = networkSettingsCommands(desktop);
  if (commands.empty()) {
    throw ChannelError("open_settings_failed", "No network settings application is known for this desktop" +
                                                   (desktop.empty() ? std::string() : " (" + desktop + ")"));
  }
  std::error_code firstFailure;
  // On KDE, if systemsettings fails and systemsettings5 starts, the call succeeds and the first
  // failure is forgotten.
  for (const std::vector<std::string>& argv : commands) {
    std::error_code failure = d_.programs.launch(argv);
    if (!failure) return Value();
    if (!firstFailure) firstFailure = failure;
  }
  // The first command is the one this desktop ships; its failure is the one worth reading.
  const std::string& program = commands.front().front();
  // firstFailure is certainly set here: the list was not empty and every launch in it failed.
  throw ChannelError("open_settings_failed",
                     firstFailure == std::errc::no_such_file_or_directory
                         ? "Could not open the network settings: " + program + " is not installed"
                         : "Could not open the network settings: " + program + ": " + firstFailure.message());
}

Value HostChannelHandlers::setLaunchAtLogin(const Value& arguments) {
  std::optional<bool> enabled = boolArgument(arguments, "enabled");
  if (!enabled) throw ChannelError("bad_args", "Missing enabled");
  // Stored first, so the preference reflects the request even when registration fails.
  d_.preferences.writeBool(hostkeys::kLaunchAtLogin, *enabled);
  LoginItems::Outcome outcome;
  try {
    // Only HostError is translated into a channel error; any other exception passes through
    // unchanged.
    outcome = d_.loginItems.setEnabled(*enabled);
  } catch (const HostError& error) {
    throw ChannelError("launch_at_login_failed", error.localizedDescription());
  }
  if (outcome == LoginItems::Outcome::unsupported) {
    throw ChannelError("unsupported", "Launch at login is not supported on this desktop");
  }
  return Value();
}

Task<Value> HostChannelHandlers::handleAppCall(MethodCall call) {
  const std::string& method = call.method;
  const Value& arguments = call.arguments;
  if (method == "getPreferences") {
    co_return Value(ValueMap{{"showInDock", d_.preferences.showInDock()},
                             {"showInMenuBar", d_.preferences.showInMenuBar()},
                             {"launchAtLogin", d_.preferences.launchAtLogin()},
                             {"trayAvailable", d_.window.trayAvailable()}});
  }
  if (method == "setShowInDock" || method == "setShowInMenuBar") {
    std::optional<bool> show = boolArgument(arguments, "show");
    if (!show) throw ChannelError("bad_args", "Missing show");
    // The tasks are posted to the loop itself, not to scope_, so they may run after this
    // coroutine, or even the handlers, are gone. They therefore capture the window object and a
    // copy of the flag, never `this`; the window must outlive them.
    HostWindowActions& window = d_.window;
    if (method == "setShowInDock") {
      d_.preferences.writeBool(hostkeys::kShowInDock, *show);
      d_.loop.post([&window, show = *show] {
        window.setActivationPolicy(show ? ActivationPolicy::regular : ActivationPolicy::accessory);
      });
    } else {
      d_.preferences.writeBool(hostkeys::kShowInMenuBar, *show);
      d_.loop.post([&window, show = *show] { window.setMenuBarVisible(show); });
    }
    co_return Value();
  }
  if (method == "setLaunchAtLogin") co_return setLaunchAtLogin(arguments);
  if (method == "setPqEnabled") {
    std::optional<bool> enabled = boolArgument(arguments, "enabled");
    if (!enabled) throw ChannelError("bad_args", "Missing enabled");
    // Only the preference changes; the tunnel manager is not told.
    d_.preferences.writeBool(hostkeys::kPqEnabled, *enabled);
    co_return Value();
  }
  // Bound for the same reason as above: the window commands below must not depend on this object
  // when they run.
  HostWindowActions& window = d_.window;
  if (method == "windowMinimize") {
    d_.loop.post([&window] { window.minimizeWindow(); });
    co_return Value();
  }
  if (method == "windowClose") {
    d_.loop.post([&window] { window.closeWindow(); });
    co_return Value();
  }
  if (method == "windowShowAndFocus") {
    d_.loop.post([&window] { window.showAndFocusWindow(); });
    co_return Value();
  }
  if (method == "windowStartDrag") {
    d_.loop.post([&window] { window.startWindowDrag(); });
    co_return Value();
  }
  if (method == "consumeAuthCallback") {
    // One call takes one URL, so a client empties the queue by calling until it gets an empty
    // Value.
    std::optional<std::string> url = d_.bridge.consumeAuthCallback();
    co_return url ? Value(*url) : Value();
  }
  throw NotImplementedError(method, channels::kApp);
}

}  // namespace brem
