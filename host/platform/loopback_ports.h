#pragma once
// LoopbackPorts: where a free UDP port on 127.0.0.1 comes from.
//
// The system form binds a socket to 127.0.0.1:0, reads back the port the kernel chose and
// closes it: the port is free only at that moment, and whoever binds it later may lose a race
// (the tunnel service then reports the start as failed). The simulated form hands out ports
// from a counter without touching the network.

#include <cstdint>
#include <optional>

namespace brem {

class LoopbackPorts {
 public:
  virtual ~LoopbackPorts() = default;
  // A port that was free when asked, or nothing when none could be found.
  [[nodiscard]] virtual std::optional<std::uint16_t> allocateUdpPort() = 0;
};

class SystemLoopbackPorts final : public LoopbackPorts {
 public:
  [[nodiscard]] std::optional<std::uint16_t> allocateUdpPort() override;
};

class SimulatedLoopbackPorts final : public LoopbackPorts {
 public:
  [[nodiscard]] std::optional<std::uint16_t> allocateUdpPort() override {
    if (!next) return std::nullopt;
    return (*next)++;
  }
  // The port the next request gets; nothing makes every request fail.
  std::optional<std::uint16_t> next = 47001;
};

}  // namespace brem
