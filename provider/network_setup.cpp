/*
 * Configures the machine around a tunnel interface by running ip, resolvectl and resolvconf and by
 * writing files. applyNetwork sets addresses, link, routes and policy rules and then DNS, logging
 * a reverse step ahead of a change that would outlive the link. A config with a default route
 * first needs a number from chooseRoutingTable, which serves as both routing table and firewall
 * mark. Other functions work out who owns resolv.conf, pick a DNS backend, and find and send to an
 * address behind the tunnel.
 */
#include "provider/network_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/process.h"

namespace brem::tunneld {

namespace {

constexpr const char* kSrcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

bool hasProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (access((std::string(folder) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string family(const IpPrefix& prefix) { return prefix.address.isV4() ? "-4" : "-6"; }

// The reverse is on disk before the change: a crash between the two leaves a step that finds
// nothing to undo, never a change nobody knows about.
void runAndRecord(UndoLog& undo, const std::vector<std::string>& argv, std::vector<std::string> reverse) {
  if (!reverse.empty()) undo.add(UndoStep{UndoStep::Kind::run, std::move(reverse), {}, {}, 0, {}});
  runChecked(argv);
  UndoLog::faultPoint();
}

// A change that goes away with the link needs no step of its own.
void runWithLink(const std::vector<std::string>& argv) {
  runChecked(argv);
  UndoLog::faultPoint();
}

bool resolvedIsRunning() {
  std::error_code ignored;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ignored) && hasProgram("resolvectl");
}

// The first address of `prefix`'s network plus `add` (added to the last byte).
IpAddress networkAddress(const IpPrefix& prefix, int length, std::uint8_t add) {
  IpAddress address = prefix.address;
  const int bits = address.isV4() ? 32 : 128;
  for (int bit = length; bit < bits; ++bit) {
    address.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  const std::size_t last = static_cast<std::size_t>(bits / 8 - 1);
  // A full-length prefix (/32 or /128) has no host part, so `add` is ignored and the address
  // itself comes back.
  if (length < bits) address.bytes[last] = static_cast<std::uint8_t>(address.bytes[last] + add);
  return address;
}

bool contains(const IpPrefix& prefix, const IpAddress& address) {
  if (prefix.address.isV4() != address.isV4()) return false;
  return networkAddress(prefix, prefix.length, 0) == networkAddress(IpPrefix{address, prefix.length}, prefix.length, 0);
}

// Returns a message for the user when another manager's file kept the servers from being set, and
// an empty string otherwise, also when the settings ask for no DNS handling.
std::string applyDns(const std::string& name, const WgConfig& config, const NetworkSettings& settings, UndoLog& undo) {
  if (config.dns.empty()) return {};
  DnsChoice choice = chooseDnsManager(settings.dns, resolvConfOwner(settings.resolvConf), resolvedIsRunning(),
                                      hasProgram("resolvconf"), settings.resolvConf);
  switch (choice.manager) {
    case DnsManager::none:
    case DnsManager::automatic:
      return choice.problem;
    case DnsManager::resolved: {
      std::vector<std::string> argv = {"resolvectl", "dns", name};
      for (const auto& server : config.dns) argv.push_back(server.text());
      // The link's servers go away with the link; the revert also covers a link that stays.
      runAndRecord(undo, argv, {"resolvectl", "revert", name});
      // The routing domain "~." makes resolved prefer this link for names in general; without it,
      // lookups could also go to other links' servers.
      runWithLink({"resolvectl", "domain", name, "~."});
      return {};
    }
    case DnsManager::resolvconf: {
      std::string text;
      for (const auto& server : config.dns) text += "nameserver " + server.text() + "\n";
      // Recorded by hand because the command needs its server list on standard input, which
      // runAndRecord has no parameter for; the order is the same, reverse first.
      undo.add(UndoStep{UndoStep::Kind::run, {"resolvconf", "-d", "tun." + name, "-f"}, {}, {}, 0, {}});
      runChecked({"resolvconf", "-a", "tun." + name, "-m", "0", "-x"}, text);
      UndoLog::faultPoint();
      return {};
    }
    case DnsManager::file: {
      auto before = readWholeFile(settings.resolvConf);
      if (!before) throw std::runtime_error("Cannot read " + settings.resolvConf);
      undo.add(UndoStep{UndoStep::Kind::writeFile, {}, settings.resolvConf, *before, 0, {}});
      std::string text = "# Written by brem-tunneld while the tunnel " + name + " is up\n";
      for (const auto& server : config.dns) text += "nameserver " + server.text() + "\n";
      writeWholeFile(settings.resolvConf, text);
      UndoLog::faultPoint();
      return {};
    }
  }
  return {};
}

}  // namespace

DnsManager detectDnsManager() {
  if (resolvedIsRunning()) return DnsManager::resolved;
  if (hasProgram("resolvconf")) return DnsManager::resolvconf;
  return DnsManager::file;
}

// Checks where a symlink points before reading the text, as the target's folder names the manager
// even when the file's comments do not. A plain file, or a link to somewhere else, is judged by
// its leading comments; a file that cannot be read belongs to nobody.
ResolvConfOwner resolvConfOwner(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (!error) {
      // From /etc/resolv.conf, "../run/systemd/resolve/stub-resolv.conf" becomes
      // /etc/../run/systemd/resolve/stub-resolv.conf, which normalises to
      // /run/systemd/resolve/stub-resolv.conf and matches below.
      if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
      // Relative links ("../run/systemd/resolve/stub-resolv.conf") are read from the link's
      // folder; the managers' folders are their signature.
      std::string normal = target.lexically_normal().string();
      if (normal.find("/run/systemd/resolve/") != std::string::npos) return ResolvConfOwner::resolved;
      if (normal.find("/run/NetworkManager/") != std::string::npos) return ResolvConfOwner::networkManager;
    }
  }
  auto text = readWholeFile(path);
  if (!text) return ResolvConfOwner::nobody;
  // Only the comment block at the top is a manager's signature; a comment further down may
  // quote anything.
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    std::string line = text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text->size() : end + 1;
    if (line.empty()) continue;
    if (line[0] != '#') break;
    if (line.find("Generated by NetworkManager") != std::string::npos) return ResolvConfOwner::networkManager;
    if (line.find("managed by man:systemd-resolved") != std::string::npos) return ResolvConfOwner::resolved;
  }
  return ResolvConfOwner::nobody;
}

DnsChoice chooseDnsManager(DnsManager wished, ResolvConfOwner owner, bool resolvedRuns, bool resolvconfInstalled,
                           const std::string& resolvConfPath) {
  // none, resolved and resolvconf are taken as wished, without looking at the owner; file and
  // automatic go on, because they could end in overwriting another manager's file.
  switch (wished) {
    case DnsManager::none:
    case DnsManager::resolved:
    case DnsManager::resolvconf:
      return DnsChoice{wished, {}};
    case DnsManager::file:
    case DnsManager::automatic:
      break;
  }
  if (owner == ResolvConfOwner::nobody) {
    if (wished == DnsManager::file) return DnsChoice{DnsManager::file, {}};
    if (resolvedRuns) return DnsChoice{DnsManager::resolved, {}};
    return DnsChoice{resolvconfInstalled ? DnsManager::resolvconf : DnsManager::file, {}};
  }
  // Another manager's file: resolved takes per-link servers without touching it.
  if (resolvedRuns) return DnsChoice{DnsManager::resolved, {}};
  // NetworkManager writes the file itself here, not through resolvconf, so resolvconf would
  // rewrite it under NetworkManager's feet just as the file backend would.
  std::string manager = owner == ResolvConfOwner::networkManager ? "NetworkManager" : "systemd-resolved";
  // The leak guard lets DNS out only to the tunnel's servers, so the user must learn that
  // names will not resolve, and what would make them.
  return DnsChoice{DnsManager::none, "The tunnel's DNS servers were not set: " + resolvConfPath + " is managed by " +
                                         manager +
                                         " and systemd-resolved is not running, and brem-tunneld does not rewrite "
                                         "another manager's file. Names do not resolve while the tunnel is up (DNS "
                                         "goes only to the tunnel's servers); run systemd-resolved, or give " +
                                         manager + " the tunnel's DNS servers."};
}

// Picks a destination that the allowed ranges route into the tunnel, trying in turn a DNS server
// inside them, the first host of a specific range, and a neighbour of our own address under a
// default route. The first two steps pass over the machine's own addresses, since a packet to one
// of those would be delivered locally.
std::optional<IpAddress> tunnelProbeDestination(const WgConfig& config) {
  auto ours = [&](const IpAddress& address) {
    for (const auto& own : config.addresses) {
      if (own.address == address) return true;
    }
    return false;
  };
  for (const auto& server : config.dns) {
    for (const auto& prefix : config.allowedIps) {
      if (contains(prefix, server) && !ours(server)) return server;
    }
  }
  for (const auto& prefix : config.allowedIps) {
    if (prefix.isDefaultRoute()) continue;
    IpAddress candidate = networkAddress(prefix, prefix.length, 1);
    if (!ours(candidate)) return candidate;
  }
  for (const auto& prefix : config.allowedIps) {
    if (!prefix.isDefaultRoute()) continue;
    for (const auto& own : config.addresses) {
      if (own.address.isV4() != prefix.address.isV4()) continue;
      const int length = std::min(own.length, own.address.isV4() ? 24 : 64);
      IpAddress candidate = networkAddress(own, length, 1);
      if (ours(candidate)) candidate = networkAddress(own, length, 2);
      return candidate;
    }
  }
  return std::nullopt;
}

void sendThroughInterface(const std::string& interfaceName, const IpAddress& destination) {
  const bool v4 = destination.isV4();
  int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
  // Bound to the interface: the datagram leaves through the tunnel whatever the routes say.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.data(), static_cast<socklen_t>(interfaceName.size())) !=
      0) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    close(fd);
    throw std::runtime_error("Cannot bind to " + interfaceName + ": " + std::strerror(error));
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(9);
    std::memcpy(&in->sin_addr, destination.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9);
    std::memcpy(&in6->sin6_addr, destination.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  // An empty payload is enough to make the kernel hand a packet to the interface; MSG_DONTWAIT
  // keeps a full send buffer from blocking the caller.
  ssize_t sent = sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length);
  int error = errno;
  close(fd);
  if (sent < 0) throw std::runtime_error("Cannot send to " + destination.text() + " through " + interfaceName + ": " +
                                         std::strerror(error));
}

// Zero means that no default route is tunnelled, in which case applyNetwork does not use the table
// number.
std::uint32_t chooseRoutingTable(const WgConfig& config) {
  bool defaultRoute = false;
  for (const auto& prefix : config.allowedIps) defaultRoute = defaultRoute || prefix.isDefaultRoute();
  if (!defaultRoute) return 0;
  // A family the kernel does not run (IPv6 switched off) answers with an error: no routes there.
  auto listing = [](const std::vector<std::string>& argv) {
    ProcessResult result = runProcess(argv);
    return result.exitCode == 0 ? result.output : std::string();
  };
  std::string rules = listing({"ip", "-4", "rule", "show"}) + listing({"ip", "-6", "rule", "show"});
  for (std::uint32_t table = 51820; table < 51920; ++table) {
    std::string routes = listing({"ip", "-4", "route", "show", "table", std::to_string(table)}) +
                         listing({"ip", "-6", "route", "show", "table", std::to_string(table)});
    // applyNetwork uses the number as table and as firewall mark, so a rule naming it in either
    // role rules it out, even when the table is empty.
    bool named = rules.find("lookup " + std::to_string(table)) != std::string::npos ||
                 rules.find("fwmark " + std::to_string(table)) != std::string::npos;
    if (routes.empty() && !named) return table;
  }
  throw std::runtime_error("No free routing table from 51820 to 51919");
}

std::string applyNetwork(const std::string& name, const WgConfig& config, std::uint32_t table,
                         const NetworkSettings& settings, UndoLog& undo) {
  // Addresses and routes of the link go away with the link, so they need no undo steps.
  for (const auto& address : config.addresses) {
    runWithLink({"ip", family(address), "address", "add", address.text(), "dev", name});
  }
  // The link must be up before the routes below, as the kernel refuses routes through a device
  // that is down.
  runWithLink({"ip", "link", "set", "mtu", std::to_string(config.mtu.value_or(1420)), "up", "dev", name});

  bool sourceMarkSet = false;
  for (const auto& prefix : config.allowedIps) {
    if (!prefix.isDefaultRoute()) {
      runWithLink({"ip", family(prefix), "route", "add", prefix.text(), "dev", name});
      continue;
    }
    std::string tableText = std::to_string(table);
    // The default route goes in a table of its own, leaving the one in main in place for the
    // engine's marked packets.
    runWithLink({"ip", family(prefix), "route", "add", prefix.text(), "dev", name, "table", tableText});
    // Packets without the mark look up the tunnel's table, while the engine's encrypted packets
    // carry it and skip this rule; otherwise they would be routed back into the tunnel.
    runAndRecord(undo, {"ip", family(prefix), "rule", "add", "not", "fwmark", tableText, "table", tableText},
                 {"ip", family(prefix), "rule", "del", "not", "fwmark", tableText, "table", tableText});
    // Added second yet consulted first, since a rule without a priority is placed ahead of the
    // earlier ones. Main answers for its specific routes, such as the local network, while its
    // default route (prefix length 0) is ignored and the lookup moves on to the tunnel's table.
    runAndRecord(undo, {"ip", family(prefix), "rule", "add", "table", "main", "suppress_prefixlength", "0"},
                 {"ip", family(prefix), "rule", "del", "table", "main", "suppress_prefixlength", "0"});
    if (prefix.address.isV4() && !sourceMarkSet) {
      // Replies to marked packets must pass reverse-path filtering, as wg-quick arranges.
      sourceMarkSet = true;
      auto before = readWholeFile(kSrcValidMark);
      if (before && *before != "1\n") {
        undo.add(UndoStep{UndoStep::Kind::writeFile, {}, kSrcValidMark, *before, 0, {}});
        writeWholeFile(kSrcValidMark, "1\n");
        UndoLog::faultPoint();
      }
    }
  }
  // Comes last, so names are pointed at the tunnel's servers once the routes to them exist.
  return applyDns(name, config, settings, undo);
}

}  // namespace brem::tunneld
