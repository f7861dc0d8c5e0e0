#include "provider/tcp_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "engine/relay_pump.h"

namespace brem::tunneld {

namespace {

using Clock = std::chrono::steady_clock;

// How long a relay connection must hold before the reconnect backoff starts over.
constexpr std::chrono::seconds kStableConnection{5};

// Enough for a burst of a fast link between two turns of the loop; root may go past rmem_max.
constexpr int kUdpBufferBytes = 4 * 1024 * 1024;

void setBuffers(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

std::string errorText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The endpoint's first address; a literal needs no resolver.
std::optional<Address> resolve(const relay::RelayEndpoint& endpoint, std::string& problem) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = endpoint.literal ? AI_NUMERICHOST : 0;
  addrinfo* results = nullptr;
  std::string port = std::to_string(endpoint.port);
  int error = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &results);
  if (error != 0 || results == nullptr) {
    problem = "cannot resolve " + endpoint.host + ": " + gai_strerror(error);
    return std::nullopt;
  }
  Address address;
  std::memcpy(&address.storage, results->ai_addr, results->ai_addrlen);
  address.length = results->ai_addrlen;
  freeaddrinfo(results);
  return address;
}

}  // namespace

TcpRelay::TcpRelay(TcpRelaySettings settings) : settings_(std::move(settings)) {
  udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (udp_ < 0) throw std::runtime_error(errorText("Cannot open the relay's UDP socket", errno));
  setBuffers(udp_, kUdpBufferBytes);
  // An engine that sends in segmented runs hands them over in one piece; others are unaffected.
  (void)relay::RelayPump::enableCoalescedReceive(udp_);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(settings_.localUdpPort);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int error = errno;
    close(udp_);
    throw std::runtime_error(
        errorText("Cannot bind the TCP transport's loopback port 127.0.0.1:" + std::to_string(settings_.localUdpPort),
                  error));
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    close(udp_);
    throw std::runtime_error(errorText("eventfd failed", errno));
  }
}

TcpRelay::~TcpRelay() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  close(wake_);
  close(udp_);
}

void TcpRelay::start(std::uint16_t enginePort) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, enginePort] { run(enginePort); });
}

std::string TcpRelay::lastProblem() const {
  std::lock_guard lock(problemMutex_);
  return lastProblem_;
}

void TcpRelay::run(std::uint16_t enginePort) {
  relay::RelayPump pump;
  const std::string name = settings_.endpoint.text();
  int tcp = -1;
  bool connected = false;
  Clock::time_point nextAttempt = Clock::now();
  Clock::time_point connectDeadline;
  std::chrono::milliseconds backoff = settings_.firstRetry;
  std::optional<Address> lastGood;

  // Only the engine, on loopback, may put datagrams into the stream, and answers go only to it.
  // Until its port is known nothing passes: another local program could otherwise inject
  // datagrams, or receive the tunnel's.
  sockaddr_in engineAddress{};
  engineAddress.sin_family = AF_INET;
  engineAddress.sin_port = htons(enginePort);
  engineAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage engine{};
  std::memcpy(&engine, &engineAddress, sizeof engineAddress);
  const socklen_t engineLength = enginePort != 0 ? sizeof(sockaddr_in) : 0;
  Clock::time_point connectedAt;

  auto drop = [&](const std::string& reason) {
    if (tcp >= 0) close(tcp);
    tcp = -1;
    connected = false;
    // A frame half sent on the old connection cannot be finished on the next one.
    pump.reset();
    {
      std::lock_guard lock(problemMutex_);
      lastProblem_ = reason;
    }
    state_ = everConnected_ ? RelayState::reconnecting : RelayState::connecting;
    std::fprintf(stderr, "brem-tunneld: TCP relay %s: %s; trying again in %lld ms\n", name.c_str(), reason.c_str(),
                 static_cast<long long>(backoff.count()));
    nextAttempt = Clock::now() + backoff;
    backoff = std::min(backoff * 2, settings_.longestRetry);
  };

  auto beginConnect = [&] {
    std::string problem;
    std::optional<Address> address = resolve(settings_.endpoint, problem);
    if (!address) address = lastGood;
    if (!address) return drop(problem);
    tcp = socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (tcp < 0) return drop(errorText("cannot open a TCP socket", errno));
    int on = 1;
    int userTimeout = static_cast<int>(settings_.userTimeout.count());
    if (settings_.fwmark != 0 && setsockopt(tcp, SOL_SOCKET, SO_MARK, &settings_.fwmark, sizeof settings_.fwmark) != 0) {
      return drop(errorText("cannot mark the TCP socket", errno));
    }
    (void)setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(tcp, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    if (connect(tcp, reinterpret_cast<sockaddr*>(&address->storage), address->length) != 0 && errno != EINPROGRESS) {
      return drop(errorText("cannot connect", errno));
    }
    lastGood = address;
    connectDeadline = Clock::now() + settings_.connectTimeout;
  };

  for (;;) {
    Clock::time_point now = Clock::now();
    if (tcp < 0 && now >= nextAttempt) beginConnect();

    pollfd fds[3] = {{wake_, POLLIN, 0}, {udp_, 0, 0}, {tcp, 0, 0}};
    // Datagrams wait in the queue while there is no connection yet, so a handshake sent
    // meanwhile goes out as soon as it is up.
    if (pump.hasRoom()) fds[1].events = POLLIN;
    if (tcp >= 0) {
      fds[2].events = connected ? static_cast<short>(POLLIN | (pump.hasQueued() ? POLLOUT : 0)) : POLLOUT;
    }
    int timeout = -1;
    if (tcp < 0) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextAttempt - now).count());
    } else if (!connected) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - now).count());
    }
    if (timeout != -1) timeout = std::max(timeout, 0);
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
      drop(errorText("poll failed", errno));
      continue;
    }
    if (fds[0].revents != 0) break;

    if (tcp >= 0 && !connected) {
      if (fds[2].revents != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          drop(errorText("cannot connect", error));
        } else {
          connected = true;
          connectedAt = Clock::now();
          everConnected_ = true;
          state_ = RelayState::connected;
          std::fprintf(stderr, "brem-tunneld: TCP relay %s: connected\n", name.c_str());
        }
      } else if (Clock::now() >= connectDeadline) {
        drop("the connection was not accepted within " + std::to_string(settings_.connectTimeout.count()) + " ms");
      }
    }

    if ((fds[1].revents & POLLIN) != 0) {
      if (!pump.datagramsToQueue(udp_, engineAddress)) {
        std::fprintf(stderr, "brem-tunneld: TCP relay %s: %s\n", name.c_str(),
                     errorText("the loopback UDP socket failed", errno).c_str());
      }
    }
    if (!connected) continue;
    // Only a connection that held for a while proves the relay good again; one that a hostile
    // or broken peer accepts and drops at once (after one valid frame, even) keeps backing off.
    if (backoff != settings_.firstRetry && Clock::now() - connectedAt >= kStableConnection) {
      backoff = settings_.firstRetry;
    }

    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      relay::PumpOutcome outcome =
          pump.streamToDatagrams(tcp, udp_, engineLength != 0 ? &engine : nullptr, engineLength);
      if (!outcome.open()) {
        drop(outcome.reason);
        continue;
      }
    }
    if (pump.hasQueued()) {
      relay::PumpOutcome outcome = pump.flush(tcp);
      if (!outcome.open()) drop(outcome.reason);
    }
  }
  if (tcp >= 0) close(tcp);
}

}  // namespace brem::tunneld
