// The tunnel service without root: a scripted engine, a recording firewall and network, a state
// file in a temporary folder, and a clock the test moves. The service tests and the wake tests
// start from it and differ only in the settings they give and the configuration they start.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "provider/tunnel_service.h"
#include "tests/provider/service_fakes.h"
#include "tests/support/temp_dir.h"

namespace brem::tunneld::fixtures {

inline constexpr std::int64_t kT0 = 1'700'000'000;

// A full tunnel to a documentation address; `extraPeerLines` ends the peer section.
inline std::string serviceTestConfig(const std::string& extraPeerLines = {}) {
  return "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.64.0.7/32\n"
         "DNS = 10.64.0.1\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
         "Endpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n" +
         extraPeerLines;
}

class ServiceFixture : public ::testing::Test {
 protected:
  // What every service here starts from: a tick every 20 s, stale after 180 s, 60 s to reconnect.
  ServiceSettings baseSettings() const {
    ServiceSettings settings;
    settings.stateFile = dir_.path() / "tunneld.state";
    settings.limits = SessionLimits{20, 180, 60};
    return settings;
  }
  std::unique_ptr<TunnelService> makeService(const ServiceSettings& settings) {
    return std::make_unique<TunnelService>(settings, std::make_unique<fakes::ScriptedEngine>(peer_),
                                           [now = now_] { return *now; },
                                           std::make_unique<fakes::RecordingFirewall>(firewall_),
                                           std::make_unique<fakes::RecordingNetwork>(sent_, source_));
  }

  protocol::Answer start(const std::string& config, bool killSwitch, uid_t uid = 1000) {
    protocol::StartRequest request;
    request.wgQuickConfig = config;
    request.uid = uid;
    request.killSwitch = killSwitch;
    return service_->handle(request, uid);
  }
  // Moves the clock and lets the service look at the engine.
  void at(std::int64_t seconds) {
    *now_ = kT0 + seconds;
    service_->tick();
  }
  std::string field(const char* key, uid_t uid = 1000) {
    protocol::Answer status = service_->statusAnswer(uid);
    const std::string* value = status.fields.find(key);
    return value ? *value : "(none)";
  }

  ::brem::testing::TempDir dir_;
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(kT0);
  std::shared_ptr<fakes::ScriptedPeer> peer_ = std::make_shared<fakes::ScriptedPeer>();
  std::shared_ptr<fakes::RecordingFirewall::Log> firewall_ = std::make_shared<fakes::RecordingFirewall::Log>();
  // Every datagram sent through the tunnel, as "interface destination".
  std::shared_ptr<std::vector<std::string>> sent_ = std::make_shared<std::vector<std::string>>();
  // The source address the routes pick towards the server; a test changes it to roam.
  std::shared_ptr<std::string> source_ = std::make_shared<std::string>("192.168.1.20");
  std::unique_ptr<TunnelService> service_;
};

}  // namespace brem::tunneld::fixtures
