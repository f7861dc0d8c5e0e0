#include "provider/network_setup.h"

#include <unistd.h>

#include <filesystem>

#include "provider/process.h"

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

void applyDns(const std::string& name, const WgConfig& config, const NetworkSettings& settings, UndoLog& undo) {
  if (config.dns.empty()) return;
  DnsManager manager = settings.dns == DnsManager::automatic ? detectDnsManager() : settings.dns;
  switch (manager) {
    case DnsManager::none:
    case DnsManager::automatic:
      return;
    case DnsManager::resolved: {
      std::vector<std::string> argv = {"resolvectl", "dns", name};
      for (const auto& server : config.dns) argv.push_back(server.text());
      // The link's servers go away with the link; the revert also covers a link that stays.
      runAndRecord(undo, argv, {"resolvectl", "revert", name});
      runWithLink({"resolvectl", "domain", name, "~."});
      return;
    }
    case DnsManager::resolvconf: {
      std::string text;
      for (const auto& server : config.dns) text += "nameserver " + server.text() + "\n";
      undo.add(UndoStep{UndoStep::Kind::run, {"resolvconf", "-d", "tun." + name, "-f"}, {}, {}, 0, {}});
      runChecked({"resolvconf", "-a", "tun." + name, "-m", "0", "-x"}, text);
      UndoLog::faultPoint();
      return;
    }
    case DnsManager::file: {
      auto before = readWholeFile(settings.resolvConf);
      if (!before) throw std::runtime_error("Cannot read " + settings.resolvConf);
      undo.add(UndoStep{UndoStep::Kind::writeFile, {}, settings.resolvConf, *before, 0, {}});
      std::string text = "# Written by brem-tunneld while the tunnel " + name + " is up\n";
      for (const auto& server : config.dns) text += "nameserver " + server.text() + "\n";
      writeWholeFile(settings.resolvConf, text);
      UndoLog::faultPoint();
      return;
    }
  }
}

}  // namespace

DnsManager detectDnsManager() {
  std::error_code ignored;
  if (std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ignored) && hasProgram("resolvectl")) {
    return DnsManager::resolved;
  }
  if (hasProgram("resolvconf")) return DnsManager::resolvconf;
  return DnsManager::file;
}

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
    bool named = rules.find("lookup " + std::to_string(table)) != std::string::npos ||
                 rules.find("fwmark " + std::to_string(table)) != std::string::npos;
    if (routes.empty() && !named) return table;
  }
  throw std::runtime_error("No free routing table from 51820 to 51919");
}

void applyNetwork(const std::string& name, const WgConfig& config, std::uint32_t table,
                  const NetworkSettings& settings, UndoLog& undo) {
  // Addresses and routes of the link go away with the link, so they need no undo steps.
  for (const auto& address : config.addresses) {
    runWithLink({"ip", family(address), "address", "add", address.text(), "dev", name});
  }
  runWithLink({"ip", "link", "set", "mtu", std::to_string(config.mtu.value_or(1420)), "up", "dev", name});

  bool sourceMarkSet = false;
  for (const auto& prefix : config.allowedIps) {
    if (!prefix.isDefaultRoute()) {
      runWithLink({"ip", family(prefix), "route", "add", prefix.text(), "dev", name});
      continue;
    }
    std::string tableText = std::to_string(table);
    runWithLink({"ip", family(prefix), "route", "add", prefix.text(), "dev", name, "table", tableText});
    runAndRecord(undo, {"ip", family(prefix), "rule", "add", "not", "fwmark", tableText, "table", tableText},
                 {"ip", family(prefix), "rule", "del", "not", "fwmark", tableText, "table", tableText});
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
  applyDns(name, config, settings, undo);
}

}  // namespace brem::tunneld
