#include "provider/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "provider/process.h"
#include "provider/undo_log.h"

namespace brem::tunneld {

namespace {

constexpr std::size_t kMaximumConnections = 64;

std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool polkitAllows(pid_t pid, uid_t uid) {
  if (access("/usr/bin/pkcheck", X_OK) != 0 || access("/run/dbus/system_bus_socket", F_OK) != 0) return false;
  // pid, start time and uid together, so a reused pid cannot borrow another process's answer.
  auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat->substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 20) return false;
  std::string process = std::to_string(pid) + "," + fields[19] + "," + std::to_string(uid);
  try {
    return runProcess({"/usr/bin/pkcheck", "--action-id", "org.bremvpn.tunnel.control", "--process", process})
               .exitCode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Server::Server(ServerSettings settings, TunnelService& service) : settings_(std::move(settings)), service_(service) {
  if (group* entry = getgrnam(settings_.group.c_str())) groupId_ = entry->gr_gid;
}

Server::~Server() {
  for (auto& [fd, connection] : connections_) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    std::error_code ignored;
    std::filesystem::remove(settings_.socketPath, ignored);
  }
}

void Server::listen() {
  std::filesystem::path folder = settings_.socketPath.parent_path();
  std::filesystem::create_directories(folder);
  gid_t gid = groupId_.value_or(0);
  if (chown(folder.c_str(), 0, gid) != 0 || chmod(folder.c_str(), settings_.folderMode) != 0) {
    throw std::runtime_error("Cannot set the owner and mode of " + folder.string());
  }
  std::error_code ignored;
  std::filesystem::remove(settings_.socketPath, ignored);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = settings_.socketPath.string();
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("Socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // No moment in which the socket exists with looser permissions than asked for.
  mode_t previous = umask(0777 & ~settings_.socketMode);
  int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(previous);
  if (bound != 0) throw std::runtime_error("Cannot bind " + path + ": " + std::strerror(errno));
  if (chown(path.c_str(), 0, gid) != 0 || chmod(path.c_str(), settings_.socketMode) != 0) {
    throw std::runtime_error("Cannot set the owner and mode of " + path);
  }
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("Cannot listen on " + path);
}

bool Server::authorized(uid_t uid, gid_t gid, pid_t pid, int fd) const {
  if (uid == 0) return true;
  if (groupId_) {
    if (gid == *groupId_) return true;
    gid_t groups[256];
    socklen_t length = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) == 0) {
      for (std::size_t i = 0; i < length / sizeof(gid_t); ++i) {
        if (groups[i] == *groupId_) return true;
      }
    }
  }
  return settings_.usePolkit && polkitAllows(pid, uid);
}

void Server::accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (connections_.size() >= kMaximumConnections) {
    ::close(fd);
    return;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    ::close(fd);
    return;
  }
  Connection connection;
  connection.uid = credentials.uid;
  connection.allowed = authorized(credentials.uid, credentials.gid, credentials.pid, fd);
  connection.requestDeadlineMs = nowMilliseconds() + settings_.requestDeadlineMs;
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  connections_.emplace(fd, std::move(connection));
}

void Server::answer(int fd, const protocol::Answer& answer) {
  std::string bytes = protocol::encode(protocol::encodeAnswer(answer));
  // Answers are small; the connection is non-blocking, so a peer that does not read loses it.
  std::size_t sent = 0;
  for (int attempt = 0; sent < bytes.size() && attempt < 100; ++attempt) {
    ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, 20);
    }
  }
}

bool Server::serveQueued(int fd, Connection& connection) {
  for (;;) {
    std::optional<protocol::Message> message = connection.reader.next();
    if (!message) return true;
    // A feed takes no requests: what follows a watch is not an answer anyone waits for.
    if (connection.watching) return false;
    if (!connection.allowed) {
      protocol::Answer refused;
      refused.errnoValue = EACCES;
      refused.message = "Not allowed: ask to join the brem-vpn group, or run as root";
      answer(fd, refused);
      return false;
    }
    try {
      protocol::Request request = protocol::parseRequest(*message);
      if (std::holds_alternative<protocol::WatchRequest>(request)) {
        connection.watching = true;
        protocol::Answer status = service_.statusAnswer(connection.uid);
        connection.lastPushed = protocol::encode(protocol::encodeAnswer(status));
        answer(fd, status);
        continue;
      }
      answer(fd, service_.handle(request, connection.uid));
    } catch (const protocol::ProtocolError& error) {
      protocol::Answer bad;
      bad.errnoValue = error.errnoValue();
      bad.message = error.what();
      answer(fd, bad);
    }
    connection.requestDeadlineMs = nowMilliseconds() + settings_.requestDeadlineMs;
  }
}

bool Server::readFrom(int fd, Connection& connection) {
  char buffer[4096];
  ssize_t count = recv(fd, buffer, sizeof buffer, 0);
  if (count == 0) return false;
  if (count < 0) return errno == EAGAIN || errno == EINTR;
  try {
    connection.reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  } catch (const protocol::ProtocolError& error) {
    protocol::Answer bad;
    bad.errnoValue = error.errnoValue();
    bad.message = error.what();
    answer(fd, bad);
    return false;
  }
  return serveQueued(fd, connection);
}

void Server::pushToWatchers() {
  for (auto& [fd, connection] : connections_) {
    if (!connection.watching) continue;
    protocol::Answer status = service_.statusAnswer(connection.uid);
    std::string bytes = protocol::encode(protocol::encodeAnswer(status));
    if (bytes == connection.lastPushed) continue;
    connection.lastPushed = std::move(bytes);
    answer(fd, status);
  }
}

void Server::closeStalled() {
  std::int64_t now = nowMilliseconds();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->second.watching && now >= it->second.requestDeadlineMs) {
      ::close(it->first);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::run(const volatile std::sig_atomic_t& stop) {
  std::int64_t nextTick = 0;
  int handledEngineExit = -1;
  while (stop == 0) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{listenFd_, POLLIN, 0});
    for (const auto& [fd, connection] : connections_) fds.push_back(pollfd{fd, POLLIN, 0});
    // Once seen, an ended engine's descriptor stays readable: it wakes the loop only once.
    int engineExit = service_.engineExitDescriptor();
    if (engineExit < 0) handledEngineExit = -1;
    if (engineExit == handledEngineExit) engineExit = -1;
    if (engineExit >= 0) fds.push_back(pollfd{engineExit, POLLIN, 0});
    std::int64_t now = nowMilliseconds();
    std::int64_t wake = nextTick;
    for (const auto& [fd, connection] : connections_) {
      if (!connection.watching) wake = std::min(wake, connection.requestDeadlineMs);
    }
    int timeout = static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 1000));
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (ready > 0) {
      if (fds[0].revents & POLLIN) accept();
      // The engine ended: the look that sees it is due now, not at the next second.
      if (engineExit >= 0 && fds.back().revents != 0) {
        nextTick = 0;
        handledEngineExit = engineExit;
      }
      const std::size_t connectionFds = fds.size() - (engineExit >= 0 ? 1 : 0);
      for (std::size_t i = 1; i < connectionFds; ++i) {
        if (fds[i].revents == 0) continue;
        auto found = connections_.find(fds[i].fd);
        if (found == connections_.end()) continue;
        bool keep = (fds[i].revents & POLLIN) ? readFrom(fds[i].fd, found->second)
                                              : !(fds[i].revents & (POLLHUP | POLLERR));
        if (!keep) {
          ::close(fds[i].fd);
          connections_.erase(found);
        }
      }
    }
    now = nowMilliseconds();
    if (now >= nextTick || (service_.isChanging() && nextTick - now > 100)) {
      if (now >= nextTick) service_.tick();
      // While the tunnel comes up or goes down the engine is looked at often, so "connected"
      // shows within a tenth of a second of the first handshake.
      nextTick = now + (service_.isChanging() ? 100 : 1000);
    }
    pushToWatchers();
    closeStalled();
  }
}

}  // namespace brem::tunneld
