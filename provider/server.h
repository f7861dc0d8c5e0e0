#pragma once
// Server: the Unix socket of brem-tunneld and its single-threaded poll() loop.
//
// Who may ask: every connection's peer is read with SO_PEERCRED when it connects. Root and
// members of the service's group (SO_PEERGROUPS, or the peer's primary group) are served;
// where polkit runs, another user is served when `pkcheck` allows the action
// "org.bremvpn.tunnel.control" for the peer process (argv, no shell). Anyone else gets one
// EACCES answer and the connection closes. The socket is made 0660 and its folder 0750, both
// owned by root and the group, so by default only root and the group can even connect.
//
// A request is answered before the next one on the same connection is read. A watch turns its
// connection into a feed: the status at once, then again whenever what it says changes (looked
// at after every request and every tick), until the peer hangs up.
//
// A connection that sends no whole request within `requestDeadlineMs` of connecting (or of
// its previous answer) is closed: the connections are few (kMaximumConnections), and clients
// that connect and stall must not use them up and lock the program out.

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "provider/protocol.h"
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

 private:
  struct Connection {
    uid_t uid = 0;
    bool allowed = false;
    protocol::MessageReader reader;
    bool watching = false;
    std::string lastPushed;  // the bytes of the last status a watch was sent
    std::int64_t requestDeadlineMs = 0;  // when not watching
  };

  void accept();
  // False when the connection is to be closed.
  bool readFrom(int fd, Connection& connection);
  bool serveQueued(int fd, Connection& connection);
  void answer(int fd, const protocol::Answer& answer);
  void pushToWatchers();
  void closeStalled();
  [[nodiscard]] bool authorized(uid_t uid, gid_t gid, pid_t pid, int fd) const;

  ServerSettings settings_;
  TunnelService& service_;
  int listenFd_ = -1;
  std::optional<gid_t> groupId_;
  std::map<int, Connection> connections_;
};

}  // namespace brem::tunneld
