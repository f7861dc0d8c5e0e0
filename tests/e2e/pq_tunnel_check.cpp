// pq_tunnel_check: the client's connect pieces with post-quantum protection, over the real
// tunnel service, for the real-tunnel test. It signs in with the client's identity client,
// reads the service's public keys, derives the hybrid pre-shared key, provisions with it,
// builds the client's configuration text and starts it on brem-tunneld. It prints
// "connected <tunnel address> <milliseconds from the start request to up>" once the tunnel
// reports up (a completed handshake, which the pre-shared key must match on both ends for),
// waits for a line on standard input, stops the tunnel and prints "stopped". Exit code 0 on
// that path, 1 on any failure (with the reason).
//
// Usage: pq_tunnel_check TUNNELD_SOCKET EMAIL PASSWORD   (service URLs from the BREM_* settings)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <iostream>
#include <string>

#include "contract/protocol.h"
#include "crypto/pq_hybrid_kex.h"
#include "tests/e2e/tunnel_check_support.h"

namespace brem {
namespace {

using tunneld::protocol::Answer;

Answer ask(const std::string& socketPath, const tunneld::protocol::Request& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(address.sun_path, socketPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach brem-tunneld at " + socketPath);
  }
  timeval timeout{40, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string bytes = tunneld::protocol::encode(tunneld::protocol::encodeRequest(request));
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    throw std::runtime_error("short write to brem-tunneld");
  }
  tunneld::protocol::MessageReader reader;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    if (auto message = reader.next()) {
      close(fd);
      return tunneld::protocol::parseAnswer(*message);
    }
  }
  close(fd);
  throw std::runtime_error("brem-tunneld did not answer");
}

// Asks every 100 ms, for at most 30 s, until the status settles outside `passing`.
int settledStatus(const std::string& socketPath, std::initializer_list<int> passing) {
  int status = 0;
  for (int round = 0; round < 300; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = std::stoi(*ask(socketPath, tunneld::protocol::StatusRequest{}).fields.find("status"));
    if (std::find(passing.begin(), passing.end(), status) == passing.end()) return status;
  }
  return status;
}

int run(const std::string& socketPath, const std::string& email, const std::string& password) {
  tunnel_check::SignedInClient client(email, password);
  const Json publicConfig = testing::runTask(client.loop, client.api.getPublicConfig());
  const Json& pq = publicConfig.at("pq");
  const PqHybridKexResult kex = PqHybridKex::derivePresharedKey(
      pq.at("apiX25519PublicKeyB64").get<std::string>(), pq.at("apiMlKemPublicKeyB64").get<std::string>(),
      client.settings.pqHkdfSalt);
  const WireGuardKeys keys = WireGuardKeys::generate();
  const Json answer = testing::runTask(
      client.loop,
      client.api.provisionWireGuard(keys.publicKeyB64, "pq-check", "europe-west3", RegionChoice::serviceMayPick,
                                    PqProvisionParams{kex.clientX25519PublicKeyB64, kex.kemCiphertextB64}));
  const tunnel_check::ProvisionedPeer peer = tunnel_check::provisionedPeer(answer, keys, kex.presharedKeyB64);

  tunneld::protocol::StartRequest start;
  start.wgQuickConfig = peer.wgQuickConfig;
  start.uid = getuid();
  start.modeSignature = "appex|packet-tunnel-provider";
  const auto startedAt = std::chrono::steady_clock::now();
  const Answer started = ask(socketPath, start);
  if (!started.ok()) throw std::runtime_error("start refused: " + started.message);
  const int status = settledStatus(socketPath, {0, 1, 2});
  if (status != 3) {
    const Answer last = ask(socketPath, tunneld::protocol::LastErrorRequest{});
    throw std::runtime_error("tunnel status " + std::to_string(status) + ": " + last.fields.joinedLines("last_error"));
  }
  const auto upAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count();
  std::cout << "connected " << peer.assignedIp << " " << upAfter << std::endl;

  std::string line;
  std::getline(std::cin, line);
  if (!ask(socketPath, tunneld::protocol::StopRequest{}).ok()) throw std::runtime_error("stop refused");
  if (settledStatus(socketPath, {3, 4, 5}) != 1) throw std::runtime_error("the tunnel did not stop");
  std::cout << "stopped" << std::endl;
  return 0;
}

}  // namespace
}  // namespace brem

int main(int argc, char** argv) { return brem::tunnel_check::checkMain(argc, argv, "pq_tunnel_check", brem::run); }
