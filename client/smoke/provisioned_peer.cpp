#include "client/smoke/provisioned_peer.h"

#include <string_view>

#include "client/api/provision_answer_validation.h"
#include "client/models/json_text_form.h"
#include "runtime/errors.h"

namespace brem::smoke {

namespace {

std::string textOf(const Json& answer, const char* key, const char* whenAbsent) {
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return whenAbsent;
  return jsonTextForm(*it);
}

[[noreturn]] void refuse(const char* field, const std::string& value) {
  // Quoted as JSON so a hostile value cannot break the one-line failure report.
  throw StateError(std::string("Provision response has an invalid ") + field + ": " +
                   Json(value).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

ProvisionedPeer readProvisionedPeer(const Json& answer) {
  ProvisionedPeer peer{textOf(answer, "assignedIp", ""), textOf(answer, "endpoint", ""),
                       textOf(answer, "serverPublicKey", ""), textOf(answer, "dns", "1.1.1.1")};
  if (peer.assignedIp.empty() || peer.endpoint.empty() || peer.serverPublicKey.empty()) {
    throw StateError("Provision response missing fields: " + jsonTextForm(answer));
  }
  return peer;
}

void checkProvisionedPeer(const ProvisionedPeer& peer) {
  // The same field rules as the connect flow's.
  if (!isIpv4Address(peer.assignedIp)) refuse("assignedIp", peer.assignedIp);
  if (!isPeerEndpoint(peer.endpoint)) refuse("endpoint", peer.endpoint);
  if (!isWireGuardKey(peer.serverPublicKey)) refuse("serverPublicKey", peer.serverPublicKey);
  if (!isIpAddress(peer.dns)) refuse("dns", peer.dns);
}

std::string tunnelConfig(const std::string& privateKeyB64, const ProvisionedPeer& peer,
                         const std::string& peerEndpoint) {
  std::string config;
  auto line = [&config](std::string_view name, std::string_view value) {
    config.append(name).append(value).push_back('\n');
  };
  line("[Interface]", "");
  line("PrivateKey = ", privateKeyB64);
  line("Address = ", peer.assignedIp + "/32");
  line("DNS = ", peer.dns);
  line("", "");
  line("[Peer]", "");
  line("PublicKey = ", peer.serverPublicKey);
  line("Endpoint = ", peerEndpoint);
  line("AllowedIPs = ", "0.0.0.0/0");
  line("PersistentKeepalive = ", "25");
  return config;
}

}  // namespace brem::smoke
