/*
 * Relays WireGuard between TCP clients and the engine's UDP port on loopback, with all traffic
 * handled by one poll loop. `start` prepares the listening socket and the eventfd, then launches
 * the thread that executes `run`. Each pass rebuilds the poll set, lets the pumps of ready
 * connections move data both ways, drops connections whose pump reports an end, and accepts at
 * most one client last. The connection list lives inside `run`, so it needs no lock; other threads
 * see only the atomic count. Destruction writes to the eventfd, joins the thread and only then
 * closes the descriptors it polls.
 */
#include "devservice/wg_tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <list>
#include <stdexcept>
#include <vector>

#include "engine/relay_pump.h"

namespace brem::devservice {

namespace {

constexpr int kUdpBufferBytes = 2 * 1024 * 1024;

// Owns both descriptors: destroying a list entry closes them, and copying is deleted so that
// neither is closed twice. A value of -1 marks one that is not open.
struct Connection {
  int tcp = -1;
  int udp = -1;
  std::string peer;
  std::unique_ptr<relay::RelayPump> pump = std::make_unique<relay::RelayPump>();

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
  }
};

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

WireGuardTcpListener::WireGuardTcpListener(WireGuardTcpSettings settings) : settings_(std::move(settings)) {}

std::unique_ptr<WireGuardTcpListener> WireGuardTcpListener::start(const WireGuardTcpSettings& settings) {
  std::unique_ptr<WireGuardTcpListener> listener(new WireGuardTcpListener(settings));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  if (inet_pton(AF_INET, settings.listenAddress.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("--wg-tcp-listen needs an IPv4 address, got '" + settings.listenAddress + "'");
  }
  std::string where = settings.listenAddress + ":" + std::to_string(settings.port);
  listener->listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(listener->listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener->listen_ < 0 || bind(listener->listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener->listen_, 16) != 0) {
    throw std::runtime_error("cannot listen for WireGuard over TCP on " + where + ": " + std::strerror(errno));
  }
  // With port 0 the kernel chooses the port at bind, so the real one is read back here, before the
  // thread exists.
  socklen_t length = sizeof address;
  getsockname(listener->listen_, reinterpret_cast<sockaddr*>(&address), &length);
  listener->port_ = ntohs(address.sin_port);
  listener->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener->wake_ < 0) throw std::runtime_error("eventfd failed");
  // Launched last, so the thread sees finished descriptors. If anything above throws, the thread
  // is not joinable and the destructor only closes what was opened.
  listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
  return listener;
}

WireGuardTcpListener::~WireGuardTcpListener() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
  if (listen_ >= 0) close(listen_);
}

void WireGuardTcpListener::run() {
  std::list<Connection> connections;
  sockaddr_in engine{};
  engine.sin_family = AF_INET;
  engine.sin_port = htons(settings_.wireGuardPort);
  engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  auto accept = [&] {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Non-blocking, because a client can give up between `poll` and this call, and waiting here
    // would stall every connection. Other waiting clients keep the listener readable for the next
    // pass.
    int tcp = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (tcp < 0) return;
    // A client that vanished without a word (its resets lost on the way) leaves a connection
    // nobody writes to; the oldest one gives way, so such leftovers never lock clients out.
    if (connections.size() >= settings_.maximumConnections) {
      std::cerr << "brem-devservice: WireGuard over TCP: closing " << connections.front().peer
                << ", the oldest of " << connections.size() << " connections" << std::endl;
      connections.pop_front();
    }
    // Entered in the list before its UDP socket exists, so a failure below needs only `pop_back`
    // to close whatever was opened.
    Connection& connection = connections.emplace_back();
    connection.tcp = tcp;
    connection.peer = addressText(peer);
    int on = 1;
    int userTimeout = 30000;
    setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(tcp, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    connection.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int bytes = kUdpBufferBytes;
    // The forced option may exceed the system's limit but needs CAP_NET_ADMIN; without that, the
    // plain one is capped at the limit.
    if (setsockopt(connection.udp, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      (void)setsockopt(connection.udp, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (setsockopt(connection.udp, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
      (void)setsockopt(connection.udp, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    (void)relay::RelayPump::enableCoalescedReceive(connection.udp);
    // Connecting makes the kernel deliver only the engine's datagrams here, which is why `run`
    // gives the pump neither a destination nor a sender to check.
    if (connection.udp < 0 || connect(connection.udp, reinterpret_cast<sockaddr*>(&engine), sizeof engine) != 0) {
      std::cerr << "brem-devservice: WireGuard over TCP: no UDP socket for " << connection.peer << ": "
                << std::strerror(errno) << std::endl;
      connections.pop_back();
      return;
    }
    connections_ = connections.size();
  };

  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  for (;;) {
    fds.assign({{wake_, POLLIN, 0}, {listen_, POLLIN, 0}});
    polled.clear();
    for (Connection& connection : connections) {
      // POLLOUT is requested only while frames wait; an idle connection is nearly always writable
      // and would make `poll` return at once.
      fds.push_back({connection.tcp, static_cast<short>(POLLIN | (connection.pump->hasQueued() ? POLLOUT : 0)), 0});
      fds.push_back({connection.udp, static_cast<short>(connection.pump->hasRoom() ? POLLIN : 0), 0});
      polled.push_back(&connection);
    }
    // There is no timeout, so stopping relies on the eventfd. After a signal every revents is
    // still 0 and the pass does nothing.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection& connection = *polled[i];
      // Two fixed entries precede the pairs: connection i = 1 has its TCP entry at fds[4] and its
      // UDP entry at fds[5].
      const pollfd& tcp = fds[2 + 2 * i];
      const pollfd& udp = fds[3 + 2 * i];
      relay::PumpOutcome outcome;
      if ((tcp.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        outcome = connection.pump->streamToDatagrams(connection.tcp, connection.udp, nullptr, 0);
      }
      if (outcome.open() && (udp.revents & POLLIN) != 0) {
        (void)connection.pump->datagramsToQueue(connection.udp, std::nullopt);
      }
      // Tried without waiting for POLLOUT, so answers queued just above leave in the same pass.
      if (outcome.open() && connection.pump->hasQueued()) outcome = connection.pump->flush(connection.tcp);
      if (!outcome.open()) {
        if (outcome.status != relay::PumpStatus::peerClosed) {
          std::cerr << "brem-devservice: WireGuard over TCP: closing " << connection.peer << ": " << outcome.reason
                    << std::endl;
        }
        // Matched by address. List nodes do not move, so the other pointers in `polled` stay valid
        // after the removal.
        connections.remove_if([&](const Connection& c) { return &c == &connection; });
        connections_ = connections.size();
      }
    }
    // After the connections above: making room may close one, and `polled` points at them.
    if ((fds[1].revents & POLLIN) != 0) accept();
  }
}

}  // namespace brem::devservice
