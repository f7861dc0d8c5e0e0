// brem-tunneld against a real WireGuard peer: two network namespaces joined by a veth pair,
// a userspace WireGuard server in one, the service in the other. Needs root; skips otherwise.
// Everything it makes is removed by the fixture on every exit path.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "host/core/provider_contract.h"
#include "host/platform/tunneld_connection.h"
#include "engine/process.h"
#include "contract/protocol.h"
#include "provider/undo_log.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_sockets.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

#ifndef BREM_TUNNELD_PATH
#error "BREM_TUNNELD_PATH must name the brem-tunneld executable"
#endif

namespace brem::tunneld {
namespace {

namespace fs = std::filesystem;

// A non-zero exit becomes an exception that carries the command and its output, so a broken setup
// step ends the test at once. Commands that may fail, such as the probes, call runProcess directly
// instead.
std::string output(const std::vector<std::string>& argv, const std::string& input = std::string()) {
  ProcessResult result = runProcess(argv, input);
  if (result.exitCode != 0) throw std::runtime_error(commandText(argv) + ": " + result.output);
  return result.output;
}

// wg prints a key with a newline after it, which would otherwise end up inside the configuration
// text and the comparisons.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One request on the service's socket, optionally as another user.
protocol::Answer ask(const fs::path& socketPath, const protocol::Request& request) {
  // Each request gets a connection of its own, closed before returning or throwing "no answer".
  int fd = testing::connectUnix(socketPath);
  if (fd < 0) throw std::runtime_error("connect failed");
  // Bounds each read, so a service that hangs turns into a failed read and an exception instead of
  // a test that never ends.
  timeval timeout{40, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string bytes = protocol::encode(protocol::encodeRequest(request));
  (void)!write(fd, bytes.data(), bytes.size());
  protocol::MessageReader reader;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    // Zero is a closed connection and a negative count an error or the timeout. Both end as "no
    // answer", which the fault test relies on when the service dies in the middle of a request.
    if (count <= 0) break;
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    // An answer may arrive in several pieces; the reader keeps them until one whole message is
    // there.
    if (auto message = reader.next()) {
      close(fd);
      return protocol::parseAnswer(*message);
    }
  }
  close(fd);
  throw std::runtime_error("no answer");
}

class TunneldNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp still runs TearDown, which sees from the empty server_ that there is nothing
    // to remove.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (run as root to include it)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun for userspace WireGuard";
    for (const char* program : {"wireguard-go", "wg", "ip"}) {
      if (!onPath(program)) GTEST_SKIP() << "needs " << program << " (Debian: wireguard-go, wireguard-tools, iproute2)";
    }
    // The process id keeps parallel runs apart. Five digits at most keep the interface names, such
    // as "vbrems" plus the tag, at 11 characters, within the 15 that Linux allows.
    std::string tag = std::to_string(getpid() % 100000);
    server_ = "bremsrv" + tag;
    client_ = "bremcli" + tag;
    serverLink_ = "bremws" + tag;
    clientLink_ = "bremwc" + tag;
    socket_ = dir_.path() / "run" / "tunneld.sock";
    state_ = dir_.path() / "tunneld.state";
    resolvConf_ = dir_.path() / "resolv.conf";
    output({"sh", "-c", "true"});  // fails early if programs cannot run at all
    // The daemon is pointed at this file instead of the system's resolver file, and its content is
    // part of the snapshot.
    writeFile(resolvConf_, "nameserver 192.0.2.53\n");

    // Some sandboxes refuse namespaces even to root; that is a missing prerequisite, not a fault.
    if (runProcess({"ip", "netns", "add", server_}).exitCode != 0) {
      // Nothing was made, so TearDown must not try to undo anything.
      server_.clear();
      GTEST_SKIP() << "`ip netns add` is refused here (no network namespaces in this sandbox)";
    }
    // From here on a failing command throws, and TearDown removes both namespaces because server_
    // is set.
    output({"ip", "netns", "add", client_});
    // Without IPv6 the links get no link-local routes that appear some time after they come
    // up, so two snapshots differ only by what the service did.
    for (const auto& name : {server_, client_}) {
      // "all" covers the interfaces that exist now, "default" the ones created later, such as the
      // veth ends.
      output({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
      output({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
    }
    output({"ip", "link", "add", "vbrems" + tag, "netns", server_, "type", "veth", "peer", "name", "vbremc" + tag,
            "netns", client_});
    inServer({"ip", "address", "add", "192.168.77.1/24", "dev", "vbrems" + tag});
    inServer({"ip", "link", "set", "vbrems" + tag, "up"});
    inServer({"ip", "link", "set", "lo", "up"});
    inClient({"ip", "address", "add", "192.168.77.2/24", "dev", "vbremc" + tag});
    inClient({"ip", "link", "set", "vbremc" + tag, "up"});
    inClient({"ip", "link", "set", "lo", "up"});
    // An ordinary default route gives the full-tunnel configuration something to take over and
    // later hand back.
    inClient({"ip", "route", "add", "default", "via", "192.168.77.1"});
    // Snapshots contain the link state, so before_ must not be taken while the pair is still
    // coming up.
    waitFor([&] { return inClient({"ip", "-o", "link", "show", "vbremc" + tag}).find("state UP") != std::string::npos; });

    serverPrivate_ = trimmed(output({"wg", "genkey"}));
    serverPublic_ = trimmed(output({"wg", "pubkey"}, serverPrivate_ + "\n"));
    clientPrivate_ = trimmed(output({"wg", "genkey"}));
    clientPublic_ = trimmed(output({"wg", "pubkey"}, clientPrivate_ + "\n"));
    psk_ = trimmed(output({"wg", "genpsk"}));

    // -f keeps the engine in the foreground, so this process id is the one TearDown can signal and
    // wait for.
    serverEngine_ = spawnProcess({"ip", "netns", "exec", server_, "wireguard-go", "-f", serverLink_}, {});
    // `wg set` talks to the engine through this socket, so it has to exist first.
    waitFor([&] { return fs::exists("/var/run/wireguard/" + serverLink_ + ".sock"); });
    // The key goes in through standard input, so it does not show up in a command line.
    inServer({"wg", "set", serverLink_, "listen-port", "51820", "private-key", "/dev/stdin"}, serverPrivate_ + "\n");
    inServer({"ip", "address", "add", "10.99.0.1/24", "dev", serverLink_});
    inServer({"ip", "link", "set", serverLink_, "up"});
    setServerPeer(psk_);

    // Taken when the server side is complete but before the daemon has run, so any later
    // difference comes from the daemon or from a test.
    before_ = snapshot();
    startDaemon();
  }

  void TearDown() override {
    if (server_.empty()) return;
    // The daemon goes first, while its namespace and its peer still exist.
    stopDaemon(SIGTERM);
    if (serverEngine_ > 0) {
      kill(serverEngine_, SIGTERM);
      waitpid(serverEngine_, nullptr, 0);
    }
    (void)runProcess({"ip", "netns", "del", client_});
    (void)runProcess({"ip", "netns", "del", server_});
    std::error_code ignored;
    // Network namespaces do not separate files, so the engines' sockets would outlive them. The
    // error code keeps an absent file from throwing.
    fs::remove("/var/run/wireguard/" + serverLink_ + ".sock", ignored);
    fs::remove("/var/run/wireguard/" + clientLink_ + ".sock", ignored);
  }

  static bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    // `<=` lets the part after the last colon be looked at too. For "/bin:/sbin" (10 characters)
    // start is 0, then 5, then 11, which ends the loop.
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }

  static void writeFile(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }

  // Throws instead of asserting, because a fatal assertion would only leave the helper that uses
  // it, while an exception ends the test body as well.
  template <typename Predicate>
  static void waitFor(Predicate ready) {
    using namespace std::chrono_literals;
    if (!testing::eventually(ready, 10s, 10ms)) throw std::runtime_error("timed out");
  }

  std::string inServer(std::vector<std::string> argv, const std::string& input = std::string()) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", server_});
    return output(argv, input);
  }
  std::string inClient(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_});
    return output(argv);
  }

  // Calling this again for the same peer replaces its pre-shared key. The tests use that to make
  // the server disagree with the client's configuration, which goes on using psk_.
  void setServerPeer(const std::string& psk) {
    inServer({"wg", "set", serverLink_, "peer", clientPublic_, "preshared-key", "/dev/stdin", "allowed-ips",
              "10.99.0.2/32"},
             psk + "\n");
  }

  // Returns once the socket exists, so a request can follow directly. This works only if no socket
  // file is left from an earlier daemon, which is why stopDaemon removes it. The environment
  // carries the fault point.
  void startDaemon(std::vector<std::string> environment = {}) {
    // The 3 s handshake timeout keeps a start that must fail well inside the 10 s that statusAfter
    // waits.
    daemon_ = spawnProcess({"ip", "netns", "exec", client_, BREM_TUNNELD_PATH, "--socket", socket_.string(),
                            "--state-file", state_.string(), "--interface", clientLink_, "--userspace", "--dns",
                            "file", "--resolv-conf", resolvConf_.string(), "--handshake-timeout", "3",
                            "--no-polkit", "--group", "nogroup-brem-test"},
                           environment);
    waitFor([&] { return fs::exists(socket_); });
  }

  // SIGTERM lets the daemon clean up after itself, SIGKILL leaves whatever it had changed. In both
  // cases the process is reaped before the return, so a snapshot taken next does not race with it.
  void stopDaemon(int signal) {
    if (daemon_ <= 0) return;
    kill(daemon_, signal);
    waitpid(daemon_, nullptr, 0);
    // A reaped process id may be reused, so it is cleared; a second stop, or the one in TearDown,
    // then does nothing.
    daemon_ = 0;
    std::error_code ignored;
    fs::remove(socket_, ignored);
  }

  // Covers rules, routes of all tables, links, the resolver file and src_valid_mark, but no
  // nftables state. A held block therefore does not disturb the comparison, and tests check its
  // table separately. "?" stands for an unreadable resolver file, so its loss shows as a
  // difference.
  std::string snapshot() {
    return inClient({"ip", "rule"}) + inClient({"ip", "route", "show", "table", "all"}) +
           inClient({"ip", "-o", "link"}) + readWholeFile(resolvConf_).value_or("?") +
           inClient({"cat", "/proc/sys/net/ipv4/conf/all/src_valid_mark"});
  }

  std::string configText(bool withPsk) {
    std::string text = "[Interface]\nPrivateKey = " + clientPrivate_ + "\nAddress = 10.99.0.2/32\nDNS = 10.99.0.1\n"
                       "MTU = 1280\n\n[Peer]\nPublicKey = " + serverPublic_ + "\n";
    // Has to stay between PublicKey and Endpoint or at least inside [Peer], since the key belongs
    // to that section.
    if (withPsk) text += "PresharedKey = " + psk_ + "\n";
    return text + "Endpoint = 192.168.77.1:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
  }

  // Returns the service's direct answer, which comes before the handshake; whether the tunnel
  // comes up is learned by polling the status. The uid is 0 because the test itself runs as root.
  protocol::Answer start(bool withPsk, bool killSwitch = false) {
    protocol::StartRequest request;
    request.wgQuickConfig = configText(withPsk);
    request.uid = 0;
    request.modeSignature = "appex|packet-tunnel-provider";
    request.killSwitch = killSwitch;
    return ask(socket_, request);
  }

  // Whether a probe from the client namespace gets out: a ping, or one UDP datagram (a drop in
  // the output path fails the send at once with EPERM).
  bool pingLeaves(const std::string& address) {
    // Needs a reply within a second, so it suits only addresses where something answers.
    return runProcess({"ip", "netns", "exec", client_, "ping", "-c", "1", "-W", "1", address}).exitCode == 0;
  }
  bool udpLeaves(const std::string& address, int port) {
    std::string target = "/dev/udp/" + address + "/" + std::to_string(port);
    // Uses bash's /dev/udp redirection. Success means only that the send was accepted, so no
    // listener is needed at the other end.
    return runProcess({"ip", "netns", "exec", client_, "bash", "-c", "echo probe > " + target}).exitCode == 0;
  }
  bool ourTableExists() { return inClient({"nft", "list", "tables"}).find("inet brem_vpn") != std::string::npos; }
  std::string ourTable() { return inClient({"nft", "list", "table", "inet", "brem_vpn"}); }

  // IPv6 on the veth pair only (no link-local settling: DAD off, fixed addresses), and another
  // table of someone else's that the service must leave alone.
  void addIpv6AndAForeignTable() {
    // Must be the same tag as in SetUp, or the link names would not match.
    std::string tag = std::to_string(getpid() % 100000);
    for (const auto& [name, link, address] : {std::tuple{server_, "vbrems" + tag, std::string("fd00:77::1/64")},
                                              std::tuple{client_, "vbremc" + tag, std::string("fd00:77::2/64")}}) {
      // Duplicate address detection is turned off before IPv6 is enabled, so the link-local
      // address is not formed in a tentative state.
      output({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf." + link + ".accept_dad=0"});
      output({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf." + link + ".disable_ipv6=0"});
      output({"ip", "netns", "exec", name, "ip", "-6", "address", "add", address, "dev", link, "nodad"});
    }
    output({"ip", "netns", "exec", client_, "nft", "-f", "-"},
           "table inet othertest {\n chain out {\n type filter hook output priority 10; policy accept;\n counter\n }\n}\n");
    // The table has a counter, and --stateless leaves its value out, so later listings compare
    // equal although packets have passed.
    foreign_ = inClient({"nft", "--stateless", "list", "table", "inet", "othertest"});
    // The kernel adds the link-local addresses and routes as the family comes up.
    waitFor([&] {
      // Settled means that two snapshots 100 ms apart agree and a link-local address is present;
      // agreement alone could also be seen before the kernel has begun.
      std::string first = snapshot();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return first == snapshot() && first.find("fe80::") != std::string::npos;
    });
    // The IPv6 addresses and routes are the test's own change, so the reference is taken again.
    // The daemon runs by now but has no session.
    before_ = snapshot();
  }

  // The daemon's WireGuard engine, found by its exact command line.
  pid_t clientEngine() {
    // /proc separates arguments with a zero byte and ends with one. The link name tells this
    // engine from the server's, which runs the same program.
    std::string wanted = std::string("wireguard-go") + '\0' + "-f" + '\0' + clientLink_ + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process can end between the listing and the read; it then gives no text, or none that
      // matches, and is passed over.
      auto commandLine = readWholeFile(entry.path() / "cmdline");
      if (commandLine && *commandLine == wanted) return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
  }

  int waitConnected() {
    // 2 is connecting. Any other status ends the wait, so a failed start returns 1 and the
    // caller's comparison with 3 reports it.
    int status = 2;
    while (status == 2) status = statusAfter(2);
    return status;
  }

  // Follows the status through steps in between, for example 3, 5, 1, instead of stopping at the
  // first change. After five rounds it returns the last status seen, so a stuck service fails the
  // caller's check.
  int waitDisconnected(int from) {
    int status = from;
    for (int attempt = 0; attempt < 5 && status != 1; ++attempt) status = statusAfter(status);
    return status;
  }

  // Asks every 100 ms, for at most 10 s, until the status leaves `from`.
  int statusAfter(int from) {
    int status = from;
    // The first round asks without a pause. If nothing changes in time the result is `from`
    // itself, which callers can tell from a change.
    for (int round = 0; round < 100 && status == from; ++round) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = std::stoi(*ask(socket_, protocol::StatusRequest{}).fields.find("status"));
    }
    return status;
  }

  testing::TempDir dir_;
  // An empty server_ also means that no namespace was made.
  std::string server_, client_, serverLink_, clientLink_;
  fs::path socket_, state_, resolvConf_;
  std::string serverPrivate_, serverPublic_, clientPrivate_, clientPublic_, psk_;
  pid_t serverEngine_ = 0;
  pid_t daemon_ = 0;
  // The client's network as it should be without a session; set in SetUp and again by
  // addIpv6AndAForeignTable().
  std::string before_;
  std::string foreign_;
};

TEST_F(TunneldNetnsTest, ConnectsOnlyAfterAHandshakeCarriesTrafficAndUndoesEverything) {
  EXPECT_EQ(*ask(socket_, protocol::VersionRequest{}).fields.find("protocol_version"), "2");
  protocol::Answer started = start(true);
  ASSERT_TRUE(started.ok()) << started.message;
  EXPECT_EQ(*started.fields.find("engine"), "userspace");

  int status = 2;
  while (status == 2) status = statusAfter(2);
  ASSERT_EQ(status, 3);
  EXPECT_NO_THROW(inClient({"ping", "-c", "1", "-W", "2", "10.99.0.1"}));
  // This rule looks up the main table but ignores its default route, so local routes go on working
  // while the rest goes to the tunnel.
  EXPECT_NE(inClient({"ip", "rule"}).find("suppress_prefixlength 0"), std::string::npos);
  // Equal positions mean that the first nameserver line is the tunnel's, the one a resolver asks
  // first.
  EXPECT_EQ(readWholeFile(resolvConf_).value_or("").find("nameserver 10.99.0.1"), 
            readWholeFile(resolvConf_).value_or("").find("nameserver"));

  protocol::Answer runtime = ask(socket_, protocol::ProviderMessageRequest{{0x00}});
  std::string reply = runtime.fields.joinedLines("reply");
  EXPECT_NE(reply.find("last_handshake_time_sec="), std::string::npos);
  EXPECT_EQ(reply.find("private_key"), std::string::npos);
  EXPECT_EQ(reply.find("preshared_key"), std::string::npos);

  ASSERT_TRUE(ask(socket_, protocol::StopRequest{}).ok());
  // Starts from disconnecting and also tolerates a status that still reads connected, until
  // something else shows.
  status = 5;
  while (status == 5 || status == 3) status = statusAfter(status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunneldNetnsTest, AWrongPresharedKeyEndsInALastErrorNotConnected) {
  // The server gets a new pre-shared key while the client sends the old one, so packets reach the
  // server but no handshake can complete.
  setServerPeer(trimmed(output({"wg", "genpsk"})));
  ASSERT_TRUE(start(true).ok());
  // The status must go from connecting straight to 1; a 3 on the way would mean connected was
  // reported without a handshake.
  int status = statusAfter(2);
  EXPECT_EQ(status, 1);
  protocol::Answer last = ask(socket_, protocol::LastErrorRequest{});
  std::string message = last.fields.joinedLines("last_error");
  EXPECT_NE(message.find("No handshake with 192.168.77.1:51820"), std::string::npos) << message;
  EXPECT_TRUE(last.fields.has("attempt_id"));
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunneldNetnsTest, AServiceKilledMidSessionLeavesNothingAfterItsRestart) {
  ASSERT_TRUE(start(true).ok());
  ASSERT_EQ(statusAfter(2), 3);
  stopDaemon(SIGKILL);
  // Shows that the kill really left changes behind; without that, the comparison after the restart
  // would prove nothing.
  EXPECT_NE(snapshot(), before_);
  startDaemon();
  EXPECT_EQ(snapshot(), before_);
  EXPECT_FALSE(fs::exists(state_));
}

// The service dies at every step of a start with the kill switch on (a fault point before and
// after each change); started again, it leaves nothing behind but the block, and the block
// exactly when the wish had reached the disk.
TEST_F(TunneldNetnsTest, KilledAtEveryStepOfAStartItLeavesNothingButAWishedBlock) {
  addIpv6AndAForeignTable();
  const fs::path wish = state_.string() + ".killswitch";
  int step = 1;
  // 40 is only a ceiling; the loop normally ends at the first step number that a complete start
  // does not reach.
  for (; step <= 40; ++step) {
    SCOPED_TRACE("fault at step " + std::to_string(step));
    stopDaemon(SIGTERM);
    startDaemon({"BREM_TUNNELD_FAULT_AT_STEP=" + std::to_string(step)});
    bool answered = false;
    try {
      answered = start(true, true).ok();
    } catch (const std::exception&) {
      // No answer: the service ended at the fault point.
    }
    int status = 0;
    pid_t ended = 0;
    // Up to 50 rounds of 20 ms give the service a second to exit before it counts as having
    // survived the start.
    for (int wait = 0; wait < 50 && ended == 0; ++wait) {
      ended = waitpid(daemon_, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
      // Every point of the start was passed: the start completed.
      EXPECT_TRUE(answered);
      ASSERT_TRUE(ask(socket_, protocol::StopRequest{}).ok());
      break;
    }
    // 99 is the exit status of a fault point. Another status, or death by a signal, is a different
    // failure and must not pass as a planned one.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 99) << "the service ended otherwise";
    // waitpid above has already reaped the process, so stopDaemon's work is done by hand: forget
    // the id and remove the socket, so that startDaemon waits for the new one.
    daemon_ = 0;
    std::error_code ignored;
    fs::remove(socket_, ignored);
    startDaemon();
    EXPECT_EQ(snapshot(), before_);
    // The wish file decides: a fault before it was written must leave no table, a fault after it
    // must leave the block in place.
    EXPECT_EQ(ourTableExists(), fs::exists(wish));
    EXPECT_EQ(inClient({"nft", "--stateless", "list", "table", "inet", "othertest"}), foreign_);
    // The user's stop lifts what is left.
    ASSERT_TRUE(ask(socket_, protocol::StopRequest{}).ok());
    EXPECT_EQ(statusAfter(5), 1);
    EXPECT_FALSE(ourTableExists());
  }
  std::printf("[FAULTS] the service was killed at %d points of a start and came back clean each time\n", step - 1);
  // The step that completed is not a fault, so a final value of 4 means three kills. If no start
  // completes, the loop leaves step at 41 and the next check fails.
  EXPECT_GT(step, 3) << "too few fault points were reached to mean anything";
  EXPECT_LE(step, 40) << "the start never completed";
  stopDaemon(SIGTERM);
  startDaemon();
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunneldNetnsTest, RefusesAForeignUidAndStrangers) {
  protocol::StartRequest request;
  request.wgQuickConfig = configText(false);
  // The caller is root but the request names user 1000, and the service refuses the mismatch.
  request.uid = 1000;
  protocol::Answer answer = ask(socket_, request);
  EXPECT_EQ(answer.errnoValue, EPERM);

  // The socket's mode keeps a stranger out before any request is read.
  pid_t child = fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process may no longer do it. Exit
    // status 3 keeps a failed change of identity apart from an answered request, which is 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      protocol::Answer refused = ask(socket_, protocol::VersionRequest{});
      // _exit ends the child at once, so it does not run on into the fixture's TearDown and remove
      // the parent's namespaces.
      _exit(refused.errnoValue == EACCES ? 0 : 1);
    } catch (const std::exception&) {
      _exit(0);  // connect refused by the socket's permissions
    }
  }
  int exitStatus = 0;
  waitpid(child, &exitStatus, 0);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  // Read and write for owner and group and nothing for others, compared exactly, so an extra bit
  // fails too.
  EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

// The host's side: its tunnel session follows the real service through a start, the runtime
// configuration, a stop, and a start that cannot complete a handshake.
TEST_F(TunneldNetnsTest, TheHostsSessionFollowsTheServiceAndRecordsItsLastError) {
  namespace contract = provider_contract;
  MockTimeEventLoop loop;
  DirectoryAppGroupContainer appGroup(dir_.path() / "groups");
  fs::path record = dir_.path() / "groups" / contract::kAppGroupIdentifier / contract::kLastErrorFileName;
  auto session = std::make_shared<TunneldSession>(loop, socket_, appGroup);
  auto configuration = [&](bool withPsk) {
    // The same keys the host hands to a provider; only the pre-shared key varies, and uid 0
    // matches the user running the test.
    return ValueMap{{contract::kWgQuickConfigKey, configText(withPsk)},
                    {contract::kUidKey, Value(static_cast<std::int64_t>(0))},
                    {contract::kModeSignatureKey, std::string("systemextension|packet-tunnel-provider-systemextension")}};
  };
  auto reaches = [&](const TunnelConnection& connection, TunnelStatus status) {
    return loop.runUntil([&] { return connection.status() == status; }, std::chrono::minutes(1),
                         std::chrono::seconds(15));
  };

  TunneldConnection connection(session, "profile-1", configuration(true));
  connection.startTunnel();
  ASSERT_TRUE(reaches(connection, TunnelStatus::connected));
  auto reply = brem::testing::runTask(loop, connection.sendProviderMessage({contract::kRuntimeConfigurationMessageByte}));
  ASSERT_TRUE(reply);
  std::string text(reply->begin(), reply->end());
  EXPECT_NE(text.find("last_handshake_time_sec="), std::string::npos);
  EXPECT_EQ(text.find(clientPrivate_), std::string::npos);
  connection.stopTunnel();
  ASSERT_TRUE(reaches(connection, TunnelStatus::disconnected));
  // A session that connected and was stopped must leave no last-error record. This also makes the
  // file's later appearance proof of the second start's failure.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(snapshot(), before_);

  setServerPeer(trimmed(output({"wg", "genpsk"})));
  connection.startTunnel();
  ASSERT_TRUE(loop.runUntil([&] { return fs::exists(record); }, std::chrono::minutes(1), std::chrono::seconds(15)));
  std::ifstream in(record);
  std::stringstream recorded;
  recorded << in.rdbuf();
  EXPECT_NE(recorded.str().find("No handshake with 192.168.77.1:51820"), std::string::npos) << recorded.str();
  EXPECT_TRUE(reaches(connection, TunnelStatus::disconnected));
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunneldNetnsTest, TheKillSwitchLetsOnlyTheTunnelOutThroughAnEngineCrashUntilTheStop) {
  addIpv6AndAForeignTable();
  // Both probes must pass before the start, otherwise their failure under the block would say
  // nothing.
  ASSERT_TRUE(pingLeaves("192.168.77.1"));
  ASSERT_TRUE(udpLeaves("fd00:77::1", 9));

  ASSERT_TRUE(start(true, true).ok());
  ASSERT_EQ(waitConnected(), 3);
  EXPECT_TRUE(pingLeaves("10.99.0.1")) << "through the tunnel";
  EXPECT_TRUE(udpLeaves("10.99.0.1", 53)) << "DNS to the tunnel's server";
  EXPECT_FALSE(pingLeaves("192.168.77.1")) << "beside the tunnel, on the local link";
  EXPECT_FALSE(udpLeaves("192.168.77.1", 53)) << "DNS to another server";
  EXPECT_FALSE(udpLeaves("10.99.0.7", 853)) << "DNS over TLS to another server, even through the tunnel";
  EXPECT_FALSE(udpLeaves("fd00:77::1", 9)) << "IPv6";
  EXPECT_NE(ourTable().find("policy drop"), std::string::npos);

  // The engine dies: the tunnel is gone, the block is not.
  pid_t engine = clientEngine();
  ASSERT_GT(engine, 0);
  kill(engine, SIGKILL);
  // The crash ends in the error state, whose legacy number is 1 as well.
  EXPECT_EQ(waitDisconnected(3), 1);
  EXPECT_TRUE(ourTableExists());
  EXPECT_FALSE(pingLeaves("192.168.77.1"));
  EXPECT_FALSE(udpLeaves("192.168.77.1", 9));
  EXPECT_FALSE(udpLeaves("fd00:77::1", 9));
  EXPECT_EQ(*ask(socket_, protocol::StatusRequest{}).fields.find("kill_switch"), "1");

  // A reconnect keeps blocking beside the tunnel; the user's stop lifts it.
  ASSERT_TRUE(start(true, true).ok());
  ASSERT_EQ(waitConnected(), 3);
  EXPECT_FALSE(pingLeaves("192.168.77.1"));
  ASSERT_TRUE(ask(socket_, protocol::StopRequest{}).ok());
  EXPECT_EQ(waitDisconnected(5), 1);
  EXPECT_FALSE(ourTableExists());
  EXPECT_TRUE(pingLeaves("192.168.77.1"));
  EXPECT_TRUE(udpLeaves("fd00:77::1", 9));
  EXPECT_EQ(inClient({"nft", "--stateless", "list", "table", "inet", "othertest"}), foreign_);
  EXPECT_EQ(snapshot(), before_);
  // A wish file left here would make the next daemon come up blocking.
  EXPECT_FALSE(fs::exists(state_.string() + ".killswitch"));
}

TEST_F(TunneldNetnsTest, WithTheSwitchOffOnlyIpv6AndForeignDnsAreHeldBackWhileTheTunnelIsUp) {
  addIpv6AndAForeignTable();
  ASSERT_TRUE(start(true, false).ok());
  ASSERT_EQ(waitConnected(), 3);
  std::string table = ourTable();
  // The table exists in this mode too, but without a default drop: it refuses certain traffic and
  // lets the rest pass.
  EXPECT_EQ(table.find("policy drop"), std::string::npos) << table;
  EXPECT_TRUE(pingLeaves("192.168.77.1"));
  EXPECT_TRUE(udpLeaves("192.168.77.1", 9));
  EXPECT_TRUE(udpLeaves("10.99.0.1", 53));
  // The same address was reachable on port 9 just above, so it is the DNS port that is held back
  // and not the host.
  EXPECT_FALSE(udpLeaves("192.168.77.1", 53));
  EXPECT_FALSE(udpLeaves("fd00:77::1", 9));

  // Without the switch an engine crash opens everything again.
  kill(clientEngine(), SIGKILL);
  EXPECT_EQ(waitDisconnected(3), 1);
  EXPECT_FALSE(ourTableExists());
  EXPECT_TRUE(udpLeaves("fd00:77::1", 9));
  EXPECT_EQ(inClient({"nft", "--stateless", "list", "table", "inet", "othertest"}), foreign_);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunneldNetnsTest, AServiceKilledWithTheSwitchOnComesBackBlockingAndCleansUpTheRest) {
  ASSERT_TRUE(start(true, true).ok());
  ASSERT_EQ(waitConnected(), 3);
  stopDaemon(SIGKILL);
  // The rules live in the kernel and not in the daemon, so they outlast its death and there is no
  // open moment before the restart.
  EXPECT_TRUE(ourTableExists());
  EXPECT_FALSE(pingLeaves("192.168.77.1"));

  startDaemon();
  // Holds while the block is still in place, because the snapshot does not look at nftables.
  EXPECT_EQ(snapshot(), before_);  // no stale interface, route or rule
  EXPECT_TRUE(ourTableExists());
  EXPECT_FALSE(pingLeaves("192.168.77.1"));
  protocol::Answer restored = ask(socket_, protocol::StatusRequest{});
  EXPECT_EQ(*restored.fields.find("kill_switch"), "1");
  EXPECT_EQ(*restored.fields.find("state"), "disconnected");
  EXPECT_EQ(*restored.fields.find("blocking"), "1");
  EXPECT_NE(restored.fields.find("cause")->find("kill switch"), std::string::npos);
  // A clean daemon stop keeps the wish too; only the user's stop lifts it.
  stopDaemon(SIGTERM);
  startDaemon();
  EXPECT_TRUE(ourTableExists());
  ASSERT_TRUE(ask(socket_, protocol::StopRequest{}).ok());
  // No wait is needed: there is no session to tear down, so the block is gone by the time the stop
  // is answered.
  EXPECT_FALSE(ourTableExists());
  EXPECT_TRUE(pingLeaves("192.168.77.1"));
}

}  // namespace
}  // namespace brem::tunneld
