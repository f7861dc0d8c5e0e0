// brem-tunneld: the privileged tunnel service of BREM VPN on Linux.
//
//   brem-tunneld [--socket PATH] [--group NAME] [--state-file PATH] [--interface NAME]
//                [--userspace] [--wireguard-go PATH] [--dns auto|resolved|resolvconf|file|none]
//                [--resolv-conf PATH] [--handshake-timeout SECONDS] [--stale-after SECONDS]
//                [--reconnect-timeout SECONDS] [--wake-handshake-timeout SECONDS] [--no-polkit]
//                [--socket-mode OCTAL] [--nft PATH]
//
// --stale-after: how old the last handshake may grow while packets are sent before the
// tunnel reads reconnecting (WireGuard's reject time, 180 s); --reconnect-timeout: how long it
// may stay reconnecting before it becomes an error (60 s). Both shorter only for tests.
// --wake-handshake-timeout: after the machine wakes from sleep, how long a connected tunnel
// waits for the fresh handshake it asks for before it reads reconnecting (8 s). Sleep and
// wake come from logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard one);
// without a bus the service runs without following them.
//
// Runs in the foreground until SIGTERM or SIGINT, then brings the tunnel down (a kill switch
// stays in place for the next run). At start it undoes whatever a crashed run left behind
// (the state file, by default /var/lib/brem-vpn/tunneld.state, so also after a power loss)
// and puts back a kill switch the user had on (the state file's ".killswitch" sibling).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "provider/server.h"
#include "provider/sleep_watch.h"
#include "provider/tunnel_service.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// Earlier versions kept the kill-switch wish in /run, where a package upgrade (a clean stop
// keeps the wish) leaves it: the block the user wanted goes on under the new location.
void adoptEarlierVersionsWish(const std::filesystem::path& stateFile) {
  std::filesystem::path earlier = "/run/brem-vpn/tunneld.state.killswitch";
  std::filesystem::path now = stateFile;
  now += ".killswitch";
  std::error_code ignored;
  if (earlier == now || !std::filesystem::exists(earlier, ignored) || std::filesystem::exists(now, ignored)) return;
  if (auto text = brem::tunneld::readWholeFile(earlier)) {
    brem::tunneld::writePrivateFileDurably(now, *text);
    std::filesystem::remove(earlier, ignored);
  }
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "brem-tunneld: %s\n", problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brem::tunneld;
  ServiceSettings service;
  bool stateFileGiven = false;
  ServerSettings server;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
      return argv[++i];
    };
    try {
      if (flag == "--socket") {
        server.socketPath = value();
      } else if (flag == "--group") {
        server.group = value();
      } else if (flag == "--state-file") {
        service.stateFile = value();
        stateFileGiven = true;
      } else if (flag == "--interface") {
        service.interfaceName = value();
        if (service.interfaceName.empty() || service.interfaceName.size() > 15 ||
            service.interfaceName.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) {
          return usage("--interface takes 1-15 lower-case letters and digits");
        }
      } else if (flag == "--userspace") {
        service.engine.forceUserspace = true;
      } else if (flag == "--wireguard-go") {
        service.engine.wireguardGo = value();
      } else if (flag == "--dns") {
        std::string manager = value();
        if (manager == "auto") service.network.dns = DnsManager::automatic;
        else if (manager == "resolved") service.network.dns = DnsManager::resolved;
        else if (manager == "resolvconf") service.network.dns = DnsManager::resolvconf;
        else if (manager == "file") service.network.dns = DnsManager::file;
        else if (manager == "none") service.network.dns = DnsManager::none;
        else return usage("unknown --dns " + manager);
      } else if (flag == "--resolv-conf") {
        service.network.resolvConf = value();
      } else if (flag == "--handshake-timeout") {
        service.limits.handshakeDeadline = std::stoi(value());
      } else if (flag == "--stale-after") {
        service.limits.staleAfter = std::stoi(value());
      } else if (flag == "--reconnect-timeout") {
        service.limits.reconnectDeadline = std::stoi(value());
      } else if (flag == "--wake-handshake-timeout") {
        service.wakeHandshakeDeadline = std::stoi(value());
        if (service.wakeHandshakeDeadline < 1) return usage("--wake-handshake-timeout takes at least 1 second");
      } else if (flag == "--nft") {
        service.nftProgram = value();
      } else if (flag == "--no-polkit") {
        server.usePolkit = false;
      } else if (flag == "--socket-mode") {
        server.socketMode = static_cast<mode_t>(std::stoul(value(), nullptr, 8) & 0666);
        // A socket open to others is only reachable through a folder they may enter; who is
        // served is still decided per connection (group or polkit).
        if (server.socketMode & 0006) server.folderMode = 0755;
      } else {
        return usage("unknown option " + flag);
      }
    } catch (const std::exception& error) {
      return usage(error.what());
    }
  }
  if (geteuid() != 0) return usage("must run as root (it creates interfaces, routes and rules)");
  // Start requests carry WireGuard keys: no core dump, no ptrace by other processes of root's
  // uid without CAP_SYS_PTRACE, and every file it creates private unless it says otherwise.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  umask(0077);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    // The state survives a power loss: the service started at boot puts a wished block back
    // and restores resolv.conf.
    std::filesystem::path stateFolder = service.stateFile.parent_path();
    if (!stateFolder.empty() && !std::filesystem::exists(stateFolder)) {
      std::filesystem::create_directories(stateFolder);
      std::filesystem::permissions(stateFolder, std::filesystem::perms::owner_all);
    }
    if (!stateFileGiven) adoptEarlierVersionsWish(service.stateFile);
    auto engine = makeWireGuardEngine(service.engine);
    TunnelService tunnel(service, std::move(engine), [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    });
    tunnel.restoreLeftovers();
    Server socketServer(server, tunnel);
    SleepWatch sleepWatch(
        [&tunnel](SleepPhase phase) {
          if (phase == SleepPhase::sleeping) {
            tunnel.preparingForSleep();
          } else {
            tunnel.woke();
          }
        },
        [] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
              .count();
        });
    socketServer.followSleep(sleepWatch);
    socketServer.listen();
    std::fprintf(stderr, "brem-tunneld: listening on %s\n", server.socketPath.c_str());
    socketServer.run(stopRequested);
    tunnel.shutdown();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brem-tunneld: %s\n", error.what());
    return 1;
  }
  return 0;
}
