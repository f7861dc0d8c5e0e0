// brem-devservice: a local stand-in for the hosted services BREM VPN talks to (identity, the
// service REST API, the web site's update manifest, the address echo and trace pages), for
// tests and the demo. Never shipped. See README.md for the endpoints and flags.
//
// Only this file speaks cpp-httplib: it turns each request into a devservice::Request, finds
// the handler by method and exact path, writes the request log line and sends the Reply.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devservice/api.h"
#include "devservice/exchange.h"
#include "devservice/id_token.h"
#include "devservice/identity.h"
#include "devservice/portal.h"
#include "devservice/request_log.h"
#include "devservice/state.h"
#include "devservice/web.h"
#include "devservice/wg_server.h"
#include "devservice/wg_tcp_listener.h"
#include "runtime/build_settings.h"

namespace brem::devservice {
namespace {

constexpr const char* kUsage = R"(usage: brem-devservice [options]
A local stand-in for BREM VPN's hosted services, for tests and demos. Listens on 127.0.0.1.

  --port N                    port to listen on (default 47800; 0 picks a free one)
  --listen ADDRESS:PORT       listen on this IPv4 address and port instead (port 0 picks one)
  --request-log PATH          append one JSON line per request served to PATH
  --create-account EMAIL:PASSWORD
                              create an account at start-up (repeatable)
  --entitle-all               every account may connect (otherwise use /admin/entitle)
  --admin-token TOKEN         enable POST /admin/entitle for "authorization: Bearer TOKEN"
  --token-lifetime SECONDS    ID token lifetime (default 3600)
  --api-key KEY               identity Web API key to accept (default: the build setting)
  --wg-endpoint HOST:PORT     WireGuard endpoint handed out (default 127.0.0.1:51820)
  --web-base URL              base of billing and download links (default http://127.0.0.1:<port>)
  --latest-version VERSION    update manifest's latestVersion (default: the build's version)
  --update-download-url URL   update manifest's downloadUrl (default: the version's .deb
                              under <web base>/download/)
  --update-notes TEXT         update manifest's notes (default: a line naming this tool;
                              "" leaves them out)
  --update-answer MODE        what the manifest address answers: manifest (default),
                              unavailable (status 503) or array (a JSON array)
  --fault PATH=KIND           test aid: requests to exactly PATH fail as KIND: 500 (an error
                              status), garbage (status 200 with a body that is not JSON) or
                              delay:SECONDS (the normal answer, that much later); repeatable
  --keep-alive SECONDS        test aid: keep each connection open for further requests until it
                              has been idle this long, as hosted services do (default: one
                              request per connection); a stop then waits up to that long

WireGuard server mode (root; userspace wireguard-go in the current network namespace):
  --wireguard IFNAME          own the WireGuard interface IFNAME; provisioning adds peers to it
  --wg-listen-port N          its UDP port (default 51820)
  --wg-pool CIDR              IPv4 pool for tunnel addresses, first host is the server's (default 10.77.0.0/24)
  --wg-peer-lifetime SECONDS  a peer not provisioned again for this long is removed (default 3600)
  --wg-wrong-psk              test aid: give every peer a random pre-shared key, so handshakes fail
  --wg-tcp-listen ADDRESS:PORT
                              also take WireGuard over TCP there (the client's TCP mode uses
                              the endpoint's host and port 443), one UDP socket per connection
)";

struct Options {
  int port = 47800;
  std::string requestLogPath;
  std::vector<std::pair<std::string, std::string>> accounts;
  bool entitleAll = false;
  std::string adminToken;
  std::int64_t tokenLifetimeSeconds = 3600;
  std::string apiKey;
  std::string wireGuardEndpoint = "127.0.0.1:51820";
  std::string webBaseUrl;
  std::string latestVersion;
  std::string updateDownloadUrl;
  std::string updateNotes = "Local development build served by brem-devservice.";
  ManifestAnswer manifestAnswer = ManifestAnswer::manifest;
  std::string listenAddress = "127.0.0.1";
  WireGuardServerSettings wireGuard;  // on when interfaceName is set
  std::optional<WireGuardTcpSettings> wireGuardTcp;
  struct Fault {
    enum class Kind { serverError, garbage, delay } kind;
    std::int64_t delaySeconds = 0;
  };
  std::map<std::string, Fault> faults;  // by exact path
  std::int64_t keepAliveSeconds = 0;     // 0: one request per connection
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int64_t parseNumber(const std::string& flag, const std::string& text, std::int64_t low, std::int64_t high) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    throw UsageError(flag + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
                     ", got '" + text + "'");
  }
  return value;
}

Options parseOptions(int argc, char** argv, const BuildSettings& settings) {
  Options options;
  options.apiKey = settings.identityApiKey;
  options.latestVersion = settings.appVersion;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool hasValue = false;
    if (auto equals = flag.find('='); flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
      hasValue = true;
    }
    auto next = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) throw UsageError(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (flag == "--port") {
      options.port = static_cast<int>(parseNumber(flag, next(), 0, 65535));
    } else if (flag == "--request-log") {
      options.requestLogPath = next();
    } else if (flag == "--create-account") {
      const std::string pair = next();
      const auto colon = pair.find(':');
      if (colon == std::string::npos) throw UsageError("--create-account needs EMAIL:PASSWORD");
      options.accounts.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
    } else if (flag == "--entitle-all") {
      options.entitleAll = true;
    } else if (flag == "--admin-token") {
      options.adminToken = next();
      if (options.adminToken.empty()) throw UsageError("--admin-token must not be empty");
    } else if (flag == "--token-lifetime") {
      options.tokenLifetimeSeconds = parseNumber(flag, next(), 0, 366LL * 24 * 3600);
    } else if (flag == "--api-key") {
      options.apiKey = next();
    } else if (flag == "--wg-endpoint") {
      options.wireGuardEndpoint = next();
    } else if (flag == "--web-base") {
      options.webBaseUrl = next();
    } else if (flag == "--latest-version") {
      options.latestVersion = next();
    } else if (flag == "--update-download-url") {
      options.updateDownloadUrl = next();
    } else if (flag == "--update-notes") {
      options.updateNotes = next();
    } else if (flag == "--update-answer") {
      const std::string mode = next();
      if (mode == "manifest") {
        options.manifestAnswer = ManifestAnswer::manifest;
      } else if (mode == "unavailable") {
        options.manifestAnswer = ManifestAnswer::unavailable;
      } else if (mode == "array") {
        options.manifestAnswer = ManifestAnswer::array;
      } else {
        throw UsageError("--update-answer needs manifest, unavailable or array");
      }
    } else if (flag == "--fault") {
      const std::string text = next();
      const auto equals = text.find('=');
      const std::string path = text.substr(0, equals);
      const std::string kind = equals == std::string::npos ? "" : text.substr(equals + 1);
      if (path.empty() || path.front() != '/') throw UsageError("--fault needs PATH=KIND, got '" + text + "'");
      if (kind == "500") {
        options.faults[path] = {Options::Fault::Kind::serverError};
      } else if (kind == "garbage") {
        options.faults[path] = {Options::Fault::Kind::garbage};
      } else if (kind.rfind("delay:", 0) == 0) {
        options.faults[path] = {Options::Fault::Kind::delay, parseNumber("--fault delay", kind.substr(6), 1, 3600)};
      } else {
        throw UsageError("--fault KIND is 500, garbage or delay:SECONDS, got '" + kind + "'");
      }
    } else if (flag == "--listen") {
      const std::string text = next();
      const auto colon = text.rfind(':');
      if (colon == std::string::npos || colon == 0) throw UsageError("--listen needs ADDRESS:PORT");
      options.listenAddress = text.substr(0, colon);
      options.port = static_cast<int>(parseNumber(flag, text.substr(colon + 1), 0, 65535));
    } else if (flag == "--wireguard") {
      options.wireGuard.interfaceName = next();
      const std::string& name = options.wireGuard.interfaceName;
      if (name.empty() || name.size() > 15 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
        throw UsageError("--wireguard takes 1-15 lower-case letters and digits");
      }
    } else if (flag == "--wg-listen-port") {
      options.wireGuard.listenPort = static_cast<int>(parseNumber(flag, next(), 1, 65535));
    } else if (flag == "--wg-pool") {
      options.wireGuard.pool = next();
      try {
        (void)AddressPool(options.wireGuard.pool);
      } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--wg-pool: ") + e.what());
      }
    } else if (flag == "--wg-peer-lifetime") {
      options.wireGuard.peerLifetimeSeconds = parseNumber(flag, next(), 1, 366LL * 24 * 3600);
    } else if (flag == "--wg-tcp-listen") {
      const std::string text = next();
      const auto colon = text.rfind(':');
      if (colon == std::string::npos || colon == 0) throw UsageError("--wg-tcp-listen needs ADDRESS:PORT");
      WireGuardTcpSettings tcp;
      tcp.listenAddress = text.substr(0, colon);
      tcp.port = static_cast<std::uint16_t>(parseNumber(flag, text.substr(colon + 1), 0, 65535));
      options.wireGuardTcp = tcp;
    } else if (flag == "--keep-alive") {
      options.keepAliveSeconds = parseNumber(flag, next(), 1, 3600);
    } else if (flag == "--wg-wrong-psk") {
      options.wireGuard.wrongPresharedKey = true;
    } else {
      throw UsageError("unknown option '" + flag + "' (see --help)");
    }
  }
  if (options.wireGuardTcp && options.wireGuard.interfaceName.empty()) {
    throw UsageError("--wg-tcp-listen needs --wireguard");
  }
  if (options.wireGuardTcp) options.wireGuardTcp->wireGuardPort = static_cast<std::uint16_t>(options.wireGuard.listenPort);
  return options;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

Request toRequest(const httplib::Request& raw) {
  Request request;
  request.method = raw.method;
  request.path = raw.path;
  if (auto mark = raw.target.find('?'); mark != std::string::npos) {
    httplib::detail::parse_query_text(raw.target.substr(mark + 1), request.query);
  }
  for (const auto& [name, value] : raw.headers) request.headers[lowerCase(name)] = value;
  request.body = raw.body;
  if (request.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::detail::parse_query_text(raw.body, request.form);
  }
  request.remoteAddress = raw.remote_addr;
  return request;
}

using Handler = std::function<Reply(const Request&, Json&)>;

class Router {
 public:
  void add(const std::string& method, const std::string& path, Handler handler) {
    exact_[{method, path}] = std::move(handler);
  }
  void addPrefix(const std::string& method, const std::string& prefix, Handler handler) {
    prefixes_.push_back({method, prefix, std::move(handler)});
  }

  Reply dispatch(const Request& request, Json& log) const {
    if (auto it = exact_.find({request.method, request.path}); it != exact_.end()) return it->second(request, log);
    for (const auto& route : prefixes_) {
      if (route.method == request.method && request.path.rfind(route.prefix, 0) == 0) {
        return route.handler(request, log);
      }
    }
    return errorReply(404, "not_found", "No such endpoint");
  }

 private:
  struct PrefixRoute {
    std::string method;
    std::string prefix;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Handler> exact_;
  std::vector<PrefixRoute> prefixes_;
};

template <typename Service>
Handler bind(Service& service, Reply (Service::*member)(const Request&, Json&)) {
  return [&service, member](const Request& request, Json& log) { return (service.*member)(request, log); };
}

int run(int argc, char** argv) {
  const BuildSettings settings = BuildSettings::fromEnvironment();
  const Options options = parseOptions(argc, argv, settings);

  // Termination signals are taken by one thread with sigwait, so stopping the server never
  // happens inside a signal handler. Blocked before any other thread exists so all inherit it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer must not end the process

  DevState state(options.entitleAll ? DevState::EntitlementPolicy::everyAccount
                                    : DevState::EntitlementPolicy::onRequest);
  for (const auto& [email, password] : options.accounts) {
    if (const std::string problem = registrationProblem(email, password); !problem.empty()) {
      throw UsageError("--create-account " + email + ": " + problem);
    }
    if (!state.createAccount(email, password)) throw UsageError("--create-account " + email + ": EMAIL_EXISTS");
  }
  RequestLog requestLog(options.requestLogPath);

  httplib::Server server;
  server.set_payload_max_length(1 << 20);
  // One request per connection: cpp-httplib notices a stop on an idle keep-alive connection
  // only when its keep-alive time-out (5 s) runs out, which would hold up every SIGTERM.
  server.set_keep_alive_max_count(1);
  if (options.keepAliveSeconds > 0) {
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(options.keepAliveSeconds);
  }
  int port = options.port;
  const std::string& host = options.listenAddress;
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) throw std::runtime_error("cannot bind " + host + " to a free port");
  } else if (!server.bind_to_port(host, port)) {
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
  }
  const std::string webBaseUrl =
      options.webBaseUrl.empty() ? "http://" + host + ":" + std::to_string(port) : options.webBaseUrl;

  // Made after the stop signals are blocked, so neither its sweeper thread nor anything else
  // but the waiter below takes them; it is gone (with its interface) before run() returns.
  std::unique_ptr<WireGuardServer> wireGuard;
  if (!options.wireGuard.interfaceName.empty()) wireGuard = WireGuardServer::start(options.wireGuard);
  std::unique_ptr<WireGuardTcpListener> wireGuardTcp;
  if (options.wireGuardTcp) wireGuardTcp = WireGuardTcpListener::start(*options.wireGuardTcp);

  const IdTokenSigner signer;
  IdentityService identity(state, signer, IdentityConfig{options.apiKey, options.tokenLifetimeSeconds});
  ServiceApi api(state, signer,
                 ApiConfig{webBaseUrl, options.wireGuardEndpoint, settings.pqHkdfSalt, options.adminToken, wireGuard.get()});
  WebPages web(WebConfig{webBaseUrl, options.latestVersion, options.updateDownloadUrl, options.updateNotes,
                        options.manifestAnswer});

  Router router;
  router.add("POST", "/identitytoolkit/v1/accounts:signInWithPassword",
             bind(identity, &IdentityService::signInWithPassword));
  router.add("POST", "/identitytoolkit/v1/accounts:signUp", bind(identity, &IdentityService::signUp));
  router.add("POST", "/identitytoolkit/v1/accounts:lookup", bind(identity, &IdentityService::lookup));
  router.add("POST", "/securetoken/v1/token", bind(identity, &IdentityService::refreshToken));
  router.add("GET", "/v1/vpn/regions", bind(api, &ServiceApi::regions));
  router.add("GET", "/v1/entitlements/me", bind(api, &ServiceApi::entitlements));
  router.add("POST", "/v1/vpn/clients/provision", bind(api, &ServiceApi::provision));
  router.add("GET", "/v1/config/public", bind(api, &ServiceApi::publicConfig));
  router.add("POST", "/v1/billing/checkout-session", bind(api, &ServiceApi::checkoutSession));
  router.add("POST", "/v1/billing/portal-session", bind(api, &ServiceApi::portalSession));
  router.add("DELETE", "/v1/account", bind(api, &ServiceApi::deleteAccount));
  router.add("POST", "/admin/entitle", bind(api, &ServiceApi::adminEntitle));
  // The Linux build reads its own manifest; the other name stays for older scripts.
  router.add("GET", "/app-updates/linux.json", bind(web, &WebPages::updateManifest));
  router.add("GET", "/app-updates/macos.json", bind(web, &WebPages::updateManifest));
  router.add("GET", "/ip-echo", bind(web, &WebPages::ipEcho));
  router.add("GET", "/cdn-cgi/trace", bind(web, &WebPages::trace));
  Portal portal(identity, options.apiKey);
  router.add("GET", "/portal", bind(portal, &Portal::show));
  router.add("POST", "/portal", bind(portal, &Portal::signIn));
  router.addPrefix("GET", "/billing/", bind(web, &WebPages::page));
  router.addPrefix("GET", "/download/", bind(web, &WebPages::page));

  auto serve = [&](const httplib::Request& raw, httplib::Response& response) {
    const Request request = toRequest(raw);
    Json log = Json::object();
    Reply reply;
    const auto fault = options.faults.find(request.path);
    try {
      if (fault == options.faults.end() || fault->second.kind == Options::Fault::Kind::delay) {
        if (fault != options.faults.end()) std::this_thread::sleep_for(std::chrono::seconds(fault->second.delaySeconds));
        reply = router.dispatch(request, log);
      } else if (fault->second.kind == Options::Fault::Kind::serverError) {
        reply = errorReply(500, "injected_fault", "Injected fault");
      } else {
        reply = Reply{200, "application/json", "<html>\x01 not JSON {{"};
      }
    } catch (const std::exception& e) {
      std::cerr << "brem-devservice: " << request.method << ' ' << request.path << " failed: " << e.what()
                << std::endl;
      reply = errorReply(500, "internal", "Internal error");
    }
    requestLog.write(request, reply, log);
    response.status = reply.status;
    if (!reply.location.empty()) response.set_header("Location", reply.location);
    response.set_content(reply.body, reply.contentType.c_str());
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);

  std::atomic<bool> stopping = false;
  std::atomic<bool> listenEnded = false;
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    stopping = true;
    // stop() does nothing until the accept loop runs, and a signal may come that early.
    while (!server.is_running() && !listenEnded) std::this_thread::yield();
    server.stop();
  });

  if (wireGuard) {
    std::cout << "wireguard " << options.wireGuard.interfaceName << " " << wireGuard->serverAddress() << " port "
              << options.wireGuard.listenPort << std::endl;
  }
  if (wireGuardTcp) {
    std::cout << "wireguard tcp " << options.wireGuardTcp->listenAddress << ":" << wireGuardTcp->port() << std::endl;
  }
  std::cout << "listening on " << host << ":" << port << std::endl;
  const bool listened = server.listen_after_bind();
  listenEnded = true;
  if (!stopping) pthread_kill(signalWaiter.native_handle(), SIGTERM);  // release the waiter
  signalWaiter.join();
  return listened || stopping ? 0 : 1;
}

}  // namespace
}  // namespace brem::devservice

int main(int argc, char** argv) {
  try {
    return brem::devservice::run(argc, argv);
  } catch (const brem::devservice::UsageError& e) {
    std::cerr << "brem-devservice: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "brem-devservice: " << e.what() << std::endl;
    return 1;
  }
}
