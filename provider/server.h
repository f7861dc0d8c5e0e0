#pragma once
// Server: the Unix socket of brem-tunneld and its single-threaded poll() loop.
//
// Who may ask: every connection's peer is read with SO_PEERCRED when it connects. Root and
// members of the service's group (SO_PEERGROUPS, or the peer's primary group) are served;
// where polkit runs, another user is served when `pkcheck` allows the action
// "org.bremvpn.tunnel.control" for the peer process (argv, no shell). The check runs beside
// the loop, never in it: the connection is not read until pkcheck has answered, and one that
// takes longer than 10 s counts as a refusal. Anyone refused gets one EACCES answer and the
// connection closes. The socket is made 0660 and its folder 0750, both owned by root and the
// group, so by default only root and the group can even connect.
//
// Nothing a peer does may stall the loop, which also runs the tunnel's deadlines and lifts
// blocks. Answers go into the connection's output and are written when the socket takes
// them; while a connection's output waits it is not read, and one whose output outgrows its
// cap (a peer that never reads, a watch nobody follows) is closed. At most a few requests of
// one connection are served per turn of the loop, so a read full of requests cannot starve
// the others.
//
// A watch turns its connection into a feed: the status at once, then again whenever what it
// says changes (looked at after every request and every tick), until the peer hangs up.
//
// Sleep and wake: with a SleepWatch (`followSleep`) the bus connection is one more descriptor
// of the loop, and its signals reach the service as preparingForSleep and woke.
//
// Connections are few: 64 in all, of which one is kept for root, and 8 per other user, so one
// user cannot lock out the others or the administrator. A connection that sends no whole
// request within `requestDeadlineMs` of connecting (or of its previous answer) is closed;
// watches are exempt, but count towards the caps.

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "contract/protocol.h"
#include "provider/sleep_watch.h"
#include "provider/tunnel_service.h"

namespace brem::tunneld {

struct ServerSettings {
  std::filesystem::path socketPath = "/run/brem-vpn/tunneld.sock";
  std::string group = "brem-vpn";
  bool usePolkit = true;
  mode_t socketMode = 0660;
  mode_t folderMode = 0750;
  std::int64_t requestDeadlineMs = 5000;
};

class Server {
 public:
  Server(ServerSettings settings, TunnelService& service);
  ~Server();

  // Creates the folder and the socket; throws std::runtime_error.
  void listen();
  // Serves until `stop` becomes non-zero.
  void run(const volatile std::sig_atomic_t& stop);
  // Watches `watch` in the loop; its handler is the caller's (see main). It must outlive `run`.
  void followSleep(SleepWatch& watch) { sleepWatch_ = &watch; }

 private:
  struct Connection {
    uid_t uid = 0;
    enum class Access { checking, allowed, refused } access = Access::refused;
    // pkcheck's process while the check runs, its pidfd (or -1) and when it is given up.
    pid_t checker = 0;
    int checkerFd = -1;
    std::int64_t checkDeadlineMs = 0;
    protocol::MessageReader reader;
    std::string output;               // bytes the socket has not taken yet
    bool closeWhenWritten = false;    // a refusal: closed once its answer is out
    bool mayHaveMore = false;         // requests may wait in `reader`
    bool watching = false;
    std::string lastPushed;  // the bytes of the last status a watch was sent
    std::int64_t requestDeadlineMs = 0;  // when not watching
  };

  void accept();
  void startCheck(Connection& connection, pid_t pid);
  // Whether pkcheck has answered (or run out of time); settles `access` then.
  void finishCheck(Connection& connection, bool timedOut);
  // False when the connection is to be closed.
  bool readFrom(int fd, Connection& connection);
  bool serveQueued(int fd, Connection& connection);
  void queueAnswer(Connection& connection, const protocol::Answer& answer);
  // Writes what the socket takes; false when the connection is broken or over its cap.
  bool flush(int fd, Connection& connection);
  void pushToWatchers();
  void closeStalled();
  void closeConnection(std::map<int, Connection>::iterator connection);
  [[nodiscard]] bool memberOrRoot(uid_t uid, gid_t gid, int fd) const;

  ServerSettings settings_;
  TunnelService& service_;
  int listenFd_ = -1;
  std::optional<gid_t> groupId_;
  std::map<int, Connection> connections_;
  SleepWatch* sleepWatch_ = nullptr;
};

}  // namespace brem::tunneld
