#pragma once
// Stand-ins that let TunnelService run without root: a firewall and a network set-up that
// record what they were asked, and an engine whose peer numbers the test writes.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "provider/firewall.h"
#include "provider/network_setup.h"
#include "provider/wireguard_engine.h"

namespace brem::tunneld::fakes {

class RecordingFirewall final : public Firewall {
 public:
  struct Log {
    std::vector<std::string> calls;
    std::optional<FirewallPlan> current;
    bool refuse = false;
  };
  explicit RecordingFirewall(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void apply(const FirewallPlan& plan) override {
    if (log_->refuse) throw std::runtime_error("nft refused");
    log_->calls.push_back(plan.killSwitch ? "block" : "guard");
    log_->current = plan;
  }
  void remove() override {
    log_->calls.push_back("remove");
    log_->current.reset();
  }

 private:
  std::shared_ptr<Log> log_;
};

class RecordingNetwork final : public NetworkSetup {
 public:
  RecordingNetwork() = default;
  // `sent` collects "interface destination" of every datagram sent through the tunnel.
  // `source`, when given, is the source address the routes pick towards the server; the test
  // changes it to move the machine to another network.
  explicit RecordingNetwork(std::shared_ptr<std::vector<std::string>> sent, std::shared_ptr<std::string> source = {})
      : sent_(std::move(sent)), source_(std::move(source)) {}
  std::uint32_t chooseTable(const WgConfig&) override { return 51820; }
  void apply(const std::string&, const WgConfig&, std::uint32_t, UndoLog&) override {}
  void sendThroughTunnel(const std::string& interfaceName, const IpAddress& destination) override {
    if (sent_) sent_->push_back(interfaceName + " " + destination.text());
  }
  std::string sourceTowards(const std::string&, std::uint32_t) override { return source_ ? *source_ : std::string(); }

 private:
  std::shared_ptr<std::vector<std::string>> sent_;
  std::shared_ptr<std::string> source_;
};

// The peer as the test scripts it; `exited` makes every read fail as a dead engine's does.
struct ScriptedPeer {
  PeerState peer;
  bool exited = false;
  bool refuseInterface = false;
  int configured = 0;  // how often the engine was (re)configured
};

class ScriptedEngine final : public WireGuardEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<ScriptedPeer> script) : script_(std::move(script)) {}
  [[nodiscard]] std::string kind() const override { return "scripted"; }
  void createInterface(const std::string& name, UndoLog&) override {
    if (script_->refuseInterface) throw std::runtime_error("ip link add " + name + ": File exists");
    script_->exited = false;
  }
  void configure(const std::string&, const WgConfig&, const std::string&, std::uint32_t) override {
    ++script_->configured;
  }
  [[nodiscard]] std::string get(const std::string&) override {
    if (script_->exited) throw std::runtime_error("the UAPI socket is gone");
    return "listen_port=40000\nlast_handshake_time_sec=" + std::to_string(script_->peer.lastHandshakeSeconds) +
           "\nrx_bytes=" + std::to_string(script_->peer.rxBytes) + "\ntx_bytes=" + std::to_string(script_->peer.txBytes) +
           "\n";
  }

 private:
  std::shared_ptr<ScriptedPeer> script_;
};

}  // namespace brem::tunneld::fakes
