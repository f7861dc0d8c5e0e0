/*
 * Serves a Unix stream socket from one poll loop that multiplexes clients, authorisation checks,
 * the engine's exit and the sleep watch. A new peer is admitted by its uid or group, or else
 * judged by a pkcheck child whose end the loop waits for; its bytes then go through the
 * connection's reader, become requests for the service, and come back as queued output that is
 * sent when the socket takes it. The connection map, keyed by descriptor, is the shared state:
 * helpers that return bool say false when the connection must go, and their caller does the
 * closing. The listen method has to succeed before run is called.
 */
#include "provider/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/process.h"
#include "provider/undo_log.h"

namespace brem::tunneld {

namespace {

constexpr std::size_t kMaximumConnections = 64;

// Monotonic time, so setting the wall clock neither expires nor extends a deadline.
std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::size_t kConnectionsPerUser = 8;
// Measured on what is still unsent after a flush. It bounds the memory a watcher can tie up by not
// reading its feed.
constexpr std::size_t kOutputCap = 256 * 1024;
constexpr int kRequestsPerTurn = 4;
constexpr std::int64_t kCheckDeadlineMs = 10000;
// While the tunnel comes up or goes down the engine is looked at often: "connected" is the
// moment a person waits for after pressing Connect, and a look is one local UAPI exchange.
constexpr std::int64_t kChangingTickMs = 20;

// pkcheck's argv for the peer process, or nothing when polkit cannot be asked here.
std::optional<std::vector<std::string>> pkcheckCommand(pid_t pid, uid_t uid) {
  if (access("/usr/bin/pkcheck", X_OK) != 0 || access("/run/dbus/system_bus_socket", F_OK) != 0) return std::nullopt;
  // pid, start time and uid together, so a reused pid cannot borrow another process's answer.
  auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or a ')', so only the last
  // ')' marks where the plain fields begin.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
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
  if (fields.size() < 20) return std::nullopt;
  // The split starts at the third field of the stat line, the state, so index 19 is field 22, the
  // start time.
  std::string process = std::to_string(pid) + "," + fields[19] + "," + std::to_string(uid);
  return std::vector<std::string>{"/usr/bin/pkcheck", "--action-id", "org.bremvpn.tunnel.control", "--process",
                                  process};
}

}  // namespace

Server::Server(ServerSettings settings, TunnelService& service) : settings_(std::move(settings)), service_(service) {
  // When the group does not exist the id stays empty: the socket then belongs to group 0, and
  // memberOrRoot passes root alone.
  if (group* entry = getgrnam(settings_.group.c_str())) groupId_ = entry->gr_gid;
}

// Goes through closeConnection so that running checkers are killed and reaped as well.
Server::~Server() {
  while (!connections_.empty()) closeConnection(connections_.begin());
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // The non-throwing overload, since an exception leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove(settings_.socketPath, ignored);
  }
}

void Server::listen() {
  std::filesystem::path folder = settings_.socketPath.parent_path();
  std::filesystem::create_directories(folder);
  gid_t gid = groupId_.value_or(0);
  // The folder gets its owner and mode before the socket appears in it.
  if (chown(folder.c_str(), 0, gid) != 0 || chmod(folder.c_str(), settings_.folderMode) != 0) {
    throw std::runtime_error("Cannot set the owner and mode of " + folder.string());
  }
  std::error_code ignored;
  // A socket file left by an earlier run would make bind fail with "address in use".
  std::filesystem::remove(settings_.socketPath, ignored);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = settings_.socketPath.string();
  // Equality is refused too, because the terminating zero copied below needs the last byte.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("Socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // No moment in which the socket exists with looser permissions than asked for.
  mode_t previous = umask(0777 & ~settings_.socketMode);
  int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The mask belongs to the whole process, so it is put back before a failed bind can throw.
  umask(previous);
  if (bound != 0) throw std::runtime_error("Cannot bind " + path + ": " + std::strerror(errno));
  // The umask could only take permission bits away; the group that may connect is set here.
  if (chown(path.c_str(), 0, gid) != 0 || chmod(path.c_str(), settings_.socketMode) != 0) {
    throw std::runtime_error("Cannot set the owner and mode of " + path);
  }
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("Cannot listen on " + path);
}

// Peer credentials carry one group id only, so supplementary groups are asked for separately. If
// that query fails, the peer counts as no member and may still pass through polkit.
bool Server::memberOrRoot(uid_t uid, gid_t gid, int fd) const {
  if (uid == 0) return true;
  if (!groupId_) return false;
  if (gid == *groupId_) return true;
  gid_t groups[256];
  socklen_t length = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) == 0) {
    // The kernel sets length to the bytes it filled in, so the count comes from it and not from
    // the array size.
    for (std::size_t i = 0; i < length / sizeof(gid_t); ++i) {
      if (groups[i] == *groupId_) return true;
    }
  }
  return false;
}

// Takes one connection a call. Others that wait keep the listener readable, and the next poll
// reports them again.
void Server::accept() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    ::close(fd);
    return;
  }
  // Over a cap the connection is closed at once, unanswered: an answer could wait on a peer.
  std::size_t ofThisUser = 0;
  for (const auto& [other, connection] : connections_) ofThisUser += connection.uid == credentials.uid ? 1 : 0;
  const bool root = credentials.uid == 0;
  // The last slot is kept for root: with 63 connections open an ordinary user is turned away, and
  // root can still take the 64th.
  if (connections_.size() >= kMaximumConnections || (!root && connections_.size() + 1 >= kMaximumConnections) ||
      (!root && ofThisUser >= kConnectionsPerUser)) {
    ::close(fd);
    return;
  }
  Connection connection;
  connection.uid = credentials.uid;
  connection.requestDeadlineMs = nowMilliseconds() + settings_.requestDeadlineMs;
  // The entry goes into the map before a check starts, so the child's pid is stored where
  // closeConnection finds it.
  auto [entry, inserted] = connections_.emplace(fd, std::move(connection));
  if (memberOrRoot(credentials.uid, credentials.gid, fd)) {
    entry->second.access = Connection::Access::allowed;
  } else if (settings_.usePolkit) {
    startCheck(entry->second, credentials.pid);
  }
}

// Leaves the access untouched when pkcheck cannot be started; only a running child moves the
// connection to checking.
void Server::startCheck(Connection& connection, pid_t pid) {
  std::optional<std::vector<std::string>> command = pkcheckCommand(pid, connection.uid);
  if (!command) return;
  try {
    connection.checker = spawnProcess(*command, {});
  } catch (const std::exception&) {
    return;
  }
  // The descriptor turns readable when the child exits, which lets poll wait for it. If the call
  // fails it is -1, and closeStalled asks after the child instead.
  connection.checkerFd = static_cast<int>(syscall(SYS_pidfd_open, connection.checker, 0));
  connection.checkDeadlineMs = nowMilliseconds() + kCheckDeadlineMs;
  connection.access = Connection::Access::checking;
}

// Collects the child's result without blocking. While the child runs and its time is not up,
// nothing changes and a later call tries again.
void Server::finishCheck(Connection& connection, bool timedOut) {
  int status = 0;
  pid_t reaped = waitpid(connection.checker, &status, WNOHANG);
  if (reaped == 0 && !timedOut) return;
  if (reaped == 0) {
    kill(connection.checker, SIGKILL);
    // After SIGKILL this wait is short, and it keeps the child from staying a zombie.
    waitpid(connection.checker, &status, 0);
  }
  // Only a normal exit with status 0 allows. After a timeout reaped is still 0, so the answer is a
  // refusal whatever status holds.
  const bool allowed = reaped == connection.checker && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  connection.access = allowed ? Connection::Access::allowed : Connection::Access::refused;
  if (connection.checkerFd >= 0) ::close(connection.checkerFd);
  connection.checkerFd = -1;
  // Zero tells closeConnection that no child is left; the old pid may already belong to another
  // process.
  connection.checker = 0;
  // What arrived while the check ran is served now.
  connection.mayHaveMore = true;
  // The time spent on the check is not charged to the client, whose socket was not read meanwhile.
  connection.requestDeadlineMs = nowMilliseconds() + settings_.requestDeadlineMs;
}

void Server::queueAnswer(Connection& connection, const protocol::Answer& answer) {
  connection.output += protocol::encode(protocol::encodeAnswer(answer));
}

// Sends what the socket takes now and keeps the rest for POLLOUT. False means the peer is gone or
// too much is left unsent.
bool Server::flush(int fd, Connection& connection) {
  while (!connection.output.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE here.
    ssize_t count = send(fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (count > 0) {
      connection.output.erase(0, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  return connection.output.size() <= kOutputCap;
}

// Answers complete messages in order, one answer in flight at a time: the loop stops as soon as
// output stays behind after a flush. False asks the caller to close.
bool Server::serveQueued(int fd, Connection& connection) {
  // Cleared first and set again only on the exits that may leave messages in the reader, so an
  // idle connection does not keep the poll timeout at zero.
  connection.mayHaveMore = false;
  if (connection.access == Connection::Access::checking) return true;
  for (int served = 0; connection.output.empty(); ++served) {
    if (served == kRequestsPerTurn) {
      connection.mayHaveMore = true;  // the others get their turn first
      return true;
    }
    std::optional<protocol::Message> message = connection.reader.next();
    if (!message) return true;
    // A feed takes no requests: what follows a watch is not an answer anyone waits for.
    if (connection.watching) return false;
    if (connection.access != Connection::Access::allowed) {
      protocol::Answer refused;
      refused.errnoValue = EACCES;
      refused.message = "Not allowed: ask to join the brem-vpn group, or run as root";
      queueAnswer(connection, refused);
      connection.closeWhenWritten = true;
      // False once the refusal is fully written, so the caller closes at once; otherwise the
      // connection lives until run has flushed the rest.
      return flush(fd, connection) && !connection.output.empty();
    }
    try {
      protocol::Request request = protocol::parseRequest(*message);
      if (std::holds_alternative<protocol::WatchRequest>(request)) {
        connection.watching = true;
        protocol::Answer status = service_.statusAnswer(connection.uid);
        // Kept so that pushToWatchers sends nothing until the status differs from this first
        // answer.
        connection.lastPushed = protocol::encode(protocol::encodeAnswer(status));
        queueAnswer(connection, status);
      } else {
        queueAnswer(connection, service_.handle(request, connection.uid));
      }
    } catch (const protocol::ProtocolError& error) {
      protocol::Answer bad;
      bad.errnoValue = error.errnoValue();
      bad.message = error.what();
      queueAnswer(connection, bad);
    }
    // Renewed before the flush, so the peer has a full period to take this answer.
    connection.requestDeadlineMs = nowMilliseconds() + settings_.requestDeadlineMs;
    if (!flush(fd, connection)) return false;
  }
  // The answer waits for the socket; the rest waits for the answer.
  connection.mayHaveMore = true;
  return true;
}

// Reads one buffer a turn; what remains in the socket makes the next poll return at once.
bool Server::readFrom(int fd, Connection& connection) {
  char buffer[4096];
  ssize_t count = recv(fd, buffer, sizeof buffer, 0);
  if (count == 0) return false;
  if (count < 0) return errno == EAGAIN || errno == EINTR;
  try {
    connection.reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    // Unlike a plain memset of a buffer that is not read again, this wipe cannot be optimised
    // away. The error path repeats it because feed may throw first.
    explicit_bzero(buffer, static_cast<std::size_t>(count));
  } catch (const protocol::ProtocolError& error) {
    explicit_bzero(buffer, static_cast<std::size_t>(count));
    protocol::Answer bad;
    bad.errnoValue = error.errnoValue();
    bad.message = error.what();
    queueAnswer(connection, bad);
    // After a framing error the start of the next message is unknown, so the connection ends with
    // this answer.
    connection.closeWhenWritten = true;
    return flush(fd, connection) && !connection.output.empty();
  }
  return serveQueued(fd, connection);
}

// Compares encoded bytes for each connection, since the status is asked for by uid and may differ
// between users. New bytes queue behind unsent ones, so a slow watcher still gets the states in
// order.
void Server::pushToWatchers() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = it->second;
    if (connection.watching) {
      protocol::Answer status = service_.statusAnswer(connection.uid);
      std::string bytes = protocol::encode(protocol::encodeAnswer(status));
      if (bytes != connection.lastPushed) {
        connection.lastPushed = bytes;
        connection.output += bytes;
        if (!flush(it->first, connection)) {
          // The iterator moves on before the erase; erasing from a map leaves the other iterators
          // valid.
          closeConnection(it++);
          continue;
        }
      }
    }
    ++it;
  }
}

// The iterator passed in is invalid afterwards, as is any reference to its connection.
void Server::closeConnection(std::map<int, Connection>::iterator connection) {
  if (connection->second.checker > 0) {
    kill(connection->second.checker, SIGKILL);
    waitpid(connection->second.checker, nullptr, 0);
  }
  if (connection->second.checkerFd >= 0) ::close(connection->second.checkerFd);
  ::close(connection->first);
  connections_.erase(connection);
}

void Server::closeStalled() {
  std::int64_t now = nowMilliseconds();
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = it->second;
    // Without a pidfd the check is looked at here, each turn.
    if (connection.access == Connection::Access::checking) finishCheck(connection, now >= connection.checkDeadlineMs);
    // Watches wait for changes, not requests; a connection whose peer does not take its
    // answer runs out of time like one that sends nothing.
    if (!connection.watching && connection.access != Connection::Access::checking && now >= connection.requestDeadlineMs) {
      closeConnection(it++);
    } else {
      ++it;
    }
  }
}

void Server::run(const volatile std::sig_atomic_t& stop) {
  // Entries run parallel to the pollfd list: index i in one describes index i in the other, so
  // both are always pushed together.
  struct Watched {
    enum class Kind { listener, connection, checker, engine, bus } kind;
    int fd;  // the connection's socket for `connection` and `checker`
  };
  // Zero lies in the past, so the first turn does not wait and ticks the service.
  std::int64_t nextTick = 0;
  int handledEngineExit = -1;
  while (stop == 0) {
    std::vector<pollfd> fds;
    std::vector<Watched> watched;
    // The listener comes first, so accept runs before this pass closes any connection, and a freed
    // descriptor number cannot pass to a new client while old results are still being handled.
    fds.push_back(pollfd{listenFd_, POLLIN, 0});
    watched.push_back({Watched::Kind::listener, listenFd_});
    bool moreToServe = false;
    for (const auto& [fd, connection] : connections_) {
      if (connection.access == Connection::Access::checking) {
        if (connection.checkerFd >= 0) {
          fds.push_back(pollfd{connection.checkerFd, POLLIN, 0});
          watched.push_back({Watched::Kind::checker, fd});
        }
        // The client's own socket stays out of the poll during a check, so its requests wait
        // unread in the kernel.
        continue;
      }
      // A connection whose answer waits is not read until the peer has taken it.
      fds.push_back(pollfd{fd, static_cast<short>(connection.output.empty() ? POLLIN : POLLOUT), 0});
      watched.push_back({Watched::Kind::connection, fd});
      moreToServe = moreToServe || (connection.mayHaveMore && connection.output.empty());
    }
    // Once seen, an ended engine's descriptor stays readable: it wakes the loop only once.
    int engineExit = service_.engineExitDescriptor();
    // With the engine gone the memory is cleared, so a later engine that gets the same descriptor
    // number is watched again.
    if (engineExit < 0) handledEngineExit = -1;
    if (engineExit == handledEngineExit) engineExit = -1;
    if (engineExit >= 0) {
      fds.push_back(pollfd{engineExit, POLLIN, 0});
      watched.push_back({Watched::Kind::engine, engineExit});
    }
    if (sleepWatch_ != nullptr && sleepWatch_->descriptor() >= 0) {
      fds.push_back(pollfd{sleepWatch_->descriptor(), sleepWatch_->events(), 0});
      watched.push_back({Watched::Kind::bus, sleepWatch_->descriptor()});
    }
    std::int64_t now = nowMilliseconds();
    std::int64_t wake = nextTick;
    if (sleepWatch_ != nullptr) wake = std::min(wake, sleepWatch_->dueMs());
    for (const auto& [fd, connection] : connections_) {
      if (connection.access == Connection::Access::checking) {
        // Without a descriptor to wait on, the loop wakes at least every 100 ms so that
        // closeStalled can look at the child.
        wake = std::min(wake, connection.checkerFd >= 0 ? connection.checkDeadlineMs : now + 100);
      } else if (!connection.watching) {
        wake = std::min(wake, connection.requestDeadlineMs);
      }
    }
    // A wake time already past gives 0, one 20 ms ahead gives 20, and nothing sleeps longer than a
    // second.
    int timeout = moreToServe ? 0 : static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 1000));
    int ready = poll(fds.data(), fds.size(), timeout);
    // An interrupted poll is no error: the results are skipped, the upkeep below runs, and the
    // loop condition then sees a stop set by a signal handler.
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    bool busDue = sleepWatch_ != nullptr && nowMilliseconds() >= sleepWatch_->dueMs();
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const Watched& what = watched[i];
      if (what.kind == Watched::Kind::listener) {
        accept();
        continue;
      }
      if (what.kind == Watched::Kind::bus) {
        busDue = true;
        continue;
      }
      if (what.kind == Watched::Kind::engine) {
        // The engine ended: the look that sees it is due now, not at the next second.
        nextTick = 0;
        handledEngineExit = what.fd;
        continue;
      }
      auto found = connections_.find(what.fd);
      if (found == connections_.end()) continue;
      Connection& connection = found->second;
      if (what.kind == Watched::Kind::checker) {
        finishCheck(connection, false);
        continue;
      }
      bool keep = true;
      if (fds[i].revents & POLLOUT) {
        keep = flush(what.fd, connection);
        // Completes a refusal or framing error whose answer did not fit in the socket the first
        // time.
        if (keep && connection.output.empty() && connection.closeWhenWritten) keep = false;
      } else if (fds[i].revents & POLLIN) {
        keep = readFrom(what.fd, connection);
      } else {
        keep = !(fds[i].revents & (POLLHUP | POLLERR));
      }
      if (!keep) closeConnection(found);
    }
    // The flag is only ever set when a sleep watch exists, so the pointer needs no second test.
    if (busDue) sleepWatch_->process();
    // Requests left over from a busy connection, and those that waited for pkcheck.
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& connection = it->second;
      if (connection.mayHaveMore && connection.output.empty() && connection.access != Connection::Access::checking &&
          !serveQueued(it->first, connection)) {
        closeConnection(it++);
      } else {
        ++it;
      }
    }
    now = nowMilliseconds();
    // The second condition pulls a far tick closer without running one: if a change begins with
    // 700 ms left, the next tick moves to 20 ms from now.
    if (now >= nextTick || (service_.isChanging() && nextTick - now > kChangingTickMs)) {
      if (now >= nextTick) service_.tick();
      nextTick = now + (service_.isChanging() ? kChangingTickMs : 1000);
    }
    // Comes after the requests and the tick, so a change made by either reaches the watchers in
    // the same turn.
    pushToWatchers();
    // Runs last, so a connection served in this turn is judged by its renewed deadline.
    closeStalled();
  }
}

}  // namespace brem::tunneld
