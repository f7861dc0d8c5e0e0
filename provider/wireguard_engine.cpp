/*
 * Drives one WireGuard interface through either of two back ends and reports on its peer as
 * key=value lines. A caller picks an engine with makeWireGuardEngine, then calls createInterface
 * before configure or get, since both address an interface that must already exist.
 * resolveEndpoint works apart from the engines and supplies the endpoint string that configure
 * passes on unchanged. What get returns feeds peerStateFromUapi for the counters and
 * redactedRuntimeConfiguration for the text without keys.
 */
#include "provider/wireguard_engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/uapi_client.h"
#include "engine/process.h"

namespace brem::tunneld {

namespace {

// UAPI reads the request line by line: device keys come first, and everything after public_key
// belongs to that peer, so the order matters. A blank line ends the request. The result holds keys
// in hex, and wiping it is the caller's job.
std::string uapiSet(const WgConfig& config, const std::string& endpoint, std::uint32_t fwmark) {
  std::string text = "set=1\n";
  text += "private_key=" + wireGuardKeyHex(config.privateKey) + "\n";
  text += "fwmark=" + std::to_string(fwmark) + "\n";
  // Drops the peers of an earlier configure, so a repeated call leaves just this one.
  text += "replace_peers=true\n";
  text += "public_key=" + wireGuardKeyHex(config.peerPublicKey) + "\n";
  if (config.presharedKey) text += "preshared_key=" + wireGuardKeyHex(*config.presharedKey) + "\n";
  text += "endpoint=" + endpoint + "\n";
  text += "persistent_keepalive_interval=" + std::to_string(config.persistentKeepalive.value_or(0)) + "\n";
  text += "replace_allowed_ips=true\n";
  for (const auto& prefix : config.allowedIps) text += "allowed_ip=" + prefix.text() + "\n";
  return text + "\n";
}

// Owns the pidfd of the latest child but not the child's life: stopping it is a step in the undo
// log, and the destructor merely closes the descriptor. A copy would close the same descriptor
// twice.
class UserspaceEngine final : public WireGuardEngine {
 public:
  explicit UserspaceEngine(EngineSettings settings) : settings_(std::move(settings)) {}
  ~UserspaceEngine() override {
    if (exitFd_ >= 0) close(exitFd_);
  }
  UserspaceEngine(const UserspaceEngine&) = delete;
  UserspaceEngine& operator=(const UserspaceEngine&) = delete;

  [[nodiscard]] int exitDescriptor() const override { return exitFd_; }

  [[nodiscard]] std::string kind() const override { return "userspace"; }

  void createInterface(const std::string& name, UndoLog& undo) override {
    std::string socket = socketPath(name);
    // The link's removal is recorded first: an engine started by a service that then died
    // before recording it still ends when its link is deleted.
    undo.add(UndoStep{UndoStep::Kind::run, {"ip", "link", "del", "dev", name}, {}, {}, 0, {}});
    // With -f wireguard-go stays in the foreground, so this pid is the process that serves the
    // interface and not a parent that exits at once.
    pid_t pid = spawnProcess({settings_.wireguardGo, "-f", name}, {"LOG_LEVEL=error"});
    undo.add(UndoStep{UndoStep::Kind::stopProcess, {}, {}, {}, pid, "wireguard-go"});
    // A second call would otherwise leak the descriptor of the earlier process. When pidfd_open
    // fails it returns -1, the value that already stands for no descriptor.
    if (exitFd_ >= 0) close(exitFd_);
    // Without pidfd (Linux before 5.3) the engine's end shows at the next look, a second later.
    exitFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // wireguard-go opens its socket once the interface exists; 3 s is ample on any machine.
    engine::waitForUapiSocket(pid, socket, std::chrono::seconds(3));
  }

  void configure(const std::string& name, const WgConfig& config, const std::string& endpoint,
                 std::uint32_t fwmark) override {
    std::string text = uapiSet(config, endpoint, fwmark);
    try {
      (void)engine::uapiExchange(socketPath(name), text);
    } catch (...) {
      // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
      // away. The wipe is needed on this path and on the normal one below.
      explicit_bzero(text.data(), text.size());
      throw;
    }
    explicit_bzero(text.data(), text.size());
  }

  [[nodiscard]] std::string get(const std::string& name) override {
    return engine::uapiExchange(socketPath(name), "get=1\n\n");
  }

 private:
  // The directory is not passed to the child, so the setting has to match the place where
  // wireguard-go puts its sockets.
  [[nodiscard]] std::string socketPath(const std::string& name) const {
    return settings_.uapiDirectory + "/" + name + ".sock";
  }

  EngineSettings settings_;
  int exitFd_ = -1;
};

// Keeps no state: each call names the interface and runs ip or wg anew.
class KernelEngine final : public WireGuardEngine {
 public:
  [[nodiscard]] std::string kind() const override { return "kernel"; }

  void createInterface(const std::string& name, UndoLog& undo) override {
    // Recorded before the link exists, so a failure right after the add already has its removal on
    // record. The step may therefore run for a link that was never made.
    undo.add(UndoStep{UndoStep::Kind::run, {"ip", "link", "del", "dev", name}, {}, {}, 0, {}});
    runChecked({"ip", "link", "add", "dev", name, "type", "wireguard"});
    UndoLog::faultPoint();
  }

  void configure(const std::string& name, const WgConfig& config, const std::string& endpoint,
                 std::uint32_t fwmark) override {
    // `wg setconf` reads the keys from its standard input.
    std::string text = "[Interface]\nPrivateKey = " + wireGuardKeyBase64(config.privateKey) + "\n";
    // setconf replaces the whole configuration, so a mark left out here does not survive from an
    // earlier call.
    if (fwmark != 0) text += "FwMark = " + std::to_string(fwmark) + "\n";
    text += "[Peer]\nPublicKey = " + wireGuardKeyBase64(config.peerPublicKey) + "\n";
    if (config.presharedKey) text += "PresharedKey = " + wireGuardKeyBase64(*config.presharedKey) + "\n";
    text += "Endpoint = " + endpoint + "\n";
    if (config.persistentKeepalive) text += "PersistentKeepalive = " + std::to_string(*config.persistentKeepalive) + "\n";
    std::string allowed;
    // The comma goes before each prefix but the first, which finds the string still empty:
    // prefixes A, B and C give "A,B,C".
    for (const auto& prefix : config.allowedIps) allowed += (allowed.empty() ? "" : ",") + prefix.text();
    text += "AllowedIPs = " + allowed + "\n";
    try {
      runChecked({"wg", "setconf", name, "/dev/stdin"}, text);
    } catch (...) {
      explicit_bzero(text.data(), text.size());
      throw;
    }
    explicit_bzero(text.data(), text.size());
  }

  [[nodiscard]] std::string get(const std::string& name) override {
    ProcessResult result = runProcess({"wg", "show", name, "dump"});
    // The message names the command and leaves out its output, which can hold keys.
    if (result.exitCode != 0) throw std::runtime_error("\"wg show " + name + " dump\" failed");
    // Line 1: private-key public-key listen-port fwmark; then per peer: public-key
    // preshared-key endpoint allowed-ips latest-handshake rx tx keepalive. Keys are dropped here.
    std::istringstream lines(result.output);
    std::string line;
    std::string uapi;
    bool first = true;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
      if (first) {
        first = false;
        if (parts.size() >= 4) uapi += "listen_port=" + parts[2] + "\nfwmark=" + parts[3] + "\n";
        continue;
      }
      // Guards the indexes up to parts[7] below; a shorter line is skipped whole.
      if (parts.size() < 8) continue;
      // wg prints keys in Base64 and UAPI uses hex, so the key goes through its 32 raw bytes.
      auto key = parseWireGuardKey(parts[0]);
      if (key) uapi += "public_key=" + wireGuardKeyHex(*key) + "\n";
      uapi += "endpoint=" + parts[2] + "\n";
      std::istringstream allowed(parts[3]);
      for (std::string prefix; std::getline(allowed, prefix, ',');) uapi += "allowed_ip=" + prefix + "\n";
      // The dump has whole seconds only, hence the fixed 0 for nanoseconds.
      uapi += "last_handshake_time_sec=" + parts[4] + "\nlast_handshake_time_nsec=0\n";
      uapi += "rx_bytes=" + parts[5] + "\ntx_bytes=" + parts[6] + "\n";
      uapi += "persistent_keepalive_interval=" + (parts[7] == "off" ? std::string("0") : parts[7]) + "\n";
    }
    return uapi;
  }
};

// stoull throws on text without a number and on values beyond 64 bits; both give the fallback, so
// a malformed counter does not end a status read. Trailing text is ignored: "12abc" gives 12.
std::uint64_t numberOr(const std::string& text, std::uint64_t fallback) {
  try {
    return std::stoull(text);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

bool kernelHasWireGuard() {
  const std::string probe = "bremprobe0";
  try {
    ProcessResult result = runProcess({"ip", "link", "add", "dev", probe, "type", "wireguard"});
    if (result.exitCode != 0) return false;
    (void)runProcess({"ip", "link", "del", "dev", probe});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::unique_ptr<WireGuardEngine> makeWireGuardEngine(const EngineSettings& settings) {
  // forceUserspace is tested first, so setting it also skips the probe and its scratch interface.
  if (!settings.forceUserspace && kernelHasWireGuard()) return std::make_unique<KernelEngine>();
  return std::make_unique<UserspaceEngine>(settings);
}

// A key seen again overwrites the earlier value, so with several peers the last one's numbers
// would win; configure installs a single peer. Absent keys leave the zeros of PeerState.
PeerState peerStateFromUapi(const std::string& uapi) {
  PeerState state;
  std::istringstream lines(uapi);
  for (std::string line; std::getline(lines, line);) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "last_handshake_time_sec") state.lastHandshakeSeconds = static_cast<std::int64_t>(numberOr(value, 0));
    if (key == "rx_bytes") state.rxBytes = numberOr(value, 0);
    if (key == "tx_bytes") state.txBytes = numberOr(value, 0);
  }
  return state;
}

std::string redactedRuntimeConfiguration(const std::string& uapi) {
  std::istringstream lines(uapi);
  std::string text;
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match at the start of the line only, which makes it a prefix test.
    if (line.rfind("private_key=", 0) == 0 || line.rfind("preshared_key=", 0) == 0) continue;
    if (line.empty() || line.rfind("errno=", 0) == 0) continue;
    text += line + "\n";
  }
  return text;
}

namespace {

// getaddrinfo with a deadline: the lookup runs on glibc's own thread while the service's loop
// waits at most `deadline` for it. A lookup given up on and still running cannot be freed
// under glibc's feet, so its (small) request is left to it.
int lookUpWithin(const std::string& host, const addrinfo& hints, std::chrono::milliseconds deadline,
                 addrinfo** results) {
  // The request points at this struct's own host and hints, so all three live in one heap object
  // that can outlast the function.
  struct Lookup {
    std::string host;
    addrinfo hints;
    gaicb request{};
  };
  auto lookup = std::make_unique<Lookup>(Lookup{host, hints, {}});
  // Pointers are taken only once the object is in its final place: a short host name is stored
  // inside the string itself, and moving it would leave them dangling.
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  if (int started = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); started != 0) return started;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Recomputed from the fixed end on each pass, so interrupting signals do not stretch the
    // deadline. With 2500 ms left, the wait is 2 s and 500000000 ns.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int waited = gai_suspend(list, 1, &wait);
    if (waited == EAI_INTR) continue;
    break;
  }
  int error = gai_error(&lookup->request);
  // EAI_CANCELED means glibc will not touch the request again, so the unique_ptr may free it. Any
  // other answer gives up ownership below.
  if (error == EAI_INPROGRESS && gai_cancel(&lookup->request) != EAI_CANCELED) {
    (void)lookup.release();  // glibc still writes to it
    return EAI_AGAIN;
  }
  // The list now belongs to the caller, who has to call freeaddrinfo.
  if (error == 0) *results = lookup->request.ar_result;
  return error == EAI_INPROGRESS ? EAI_AGAIN : error;
}

}  // namespace

std::string resolveEndpoint(const WgEndpoint& endpoint, std::chrono::milliseconds deadline) {
  if (auto literal = parseIpAddress(endpoint.host)) return endpoint.text();
  addrinfo hints{};
  // Without a socket type getaddrinfo would list each address once per type. The family stays
  // unspecified, so both IPv4 and IPv6 are looked up.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  int error = lookUpWithin(endpoint.host, hints, deadline, &results);
  if (error != 0 || results == nullptr) {
    throw std::runtime_error("Cannot resolve the endpoint host " + endpoint.host + ": " + gai_strerror(error));
  }
  std::optional<std::string> chosen;
  // The first pass takes the first IPv4 entry even when IPv6 entries precede it; the second pass
  // does nothing unless this one found none.
  for (addrinfo* item = results; item != nullptr && !chosen; item = item->ai_next) {
    if (item->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(item->ai_addr)->sin_addr, text, sizeof text);
      chosen = std::string(text) + ":" + std::to_string(endpoint.port);
    }
  }
  for (addrinfo* item = results; item != nullptr && !chosen; item = item->ai_next) {
    if (item->ai_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(item->ai_addr)->sin6_addr, text, sizeof text);
      // The brackets keep the address's own colons apart from the one before the port.
      chosen = "[" + std::string(text) + "]:" + std::to_string(endpoint.port);
    }
  }
  // Freed ahead of the throw so that both outcomes release the list; chosen holds its own text.
  freeaddrinfo(results);
  if (!chosen) throw std::runtime_error("The endpoint host " + endpoint.host + " has no address");
  return *chosen;
}

}  // namespace brem::tunneld
