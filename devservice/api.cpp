#include "devservice/api.h"

#include <openssl/crypto.h>

#include <array>
#include <ctime>
#include <optional>

#include "crypto/pq_hybrid_kex.h"
#include "devservice/encoding.h"
#include "devservice/identity.h"

namespace brem::devservice {

namespace {

// The regions this stand-in serves. One is offline and one reports only the older
// "lastSeenAt" key, so both client paths get exercised.
struct RegionInfo {
  const char* region;
  const char* label;
  bool online;
  int secondsSinceSeen;
  bool legacyLastSeenKey;
};
constexpr std::array<RegionInfo, 4> kRegions{{
    {"europe-west3", "Frankfurt", true, 20, false},
    {"us-central1", "Iowa", true, 45, false},
    {"us-east1", "South Carolina", true, 90, true},
    {"asia-southeast1", "Singapore", false, 6 * 3600, false},
}};

const RegionInfo* findRegion(const std::string& region) {
  for (const auto& info : kRegions) {
    if (region == info.region) return &info;
  }
  return nullptr;
}

std::string isoTime(std::int64_t secondsSinceEpoch) {
  const std::time_t time = secondsSinceEpoch;
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Reply badRequest(const std::string& message) { return errorReply(400, "invalid_request", message); }

// The bytes of a standard base64 text of exactly `size` bytes, or nothing.
std::optional<crypto::Bytes> decodeKey(const Json& object, const char* key, std::size_t size) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  try {
    crypto::Bytes bytes = crypto::base64Decode(it->get<std::string>());
    if (bytes.size() != size) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json entitlementJson(const Entitlement& entitlement) {
  Json json = Json::object();
  json["active"] = entitlement.active;
  json["plan"] = entitlement.plan;
  json["subscriptionStatus"] = entitlement.subscriptionStatus;
  return json;
}

std::string bearerToken(const Request& request) {
  const std::string header = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return "";
  return trimmed(header.substr(kScheme.size()));
}

}  // namespace

ServiceApi::ServiceApi(DevState& state, const IdTokenSigner& signer, ApiConfig config)
    : state_(state),
      signer_(signer),
      config_(std::move(config)),
      wireGuardPrivateKey_(crypto::randomSecret(crypto::kX25519KeySize)),
      pqX25519PrivateKey_(crypto::randomSecret(crypto::kX25519KeySize)),
      mlKemKeys_(MlKem768::keyGen()) {
  crypto::clampX25519PrivateKey(std::span<std::uint8_t, crypto::kX25519KeySize>(wireGuardPrivateKey_.data(), 32));
  crypto::clampX25519PrivateKey(std::span<std::uint8_t, crypto::kX25519KeySize>(pqX25519PrivateKey_.data(), 32));
  wireGuardPublicKey_ = crypto::x25519PublicKey(wireGuardPrivateKey_);
  pqX25519PublicKey_ = crypto::x25519PublicKey(pqX25519PrivateKey_);
}

std::variant<Account, Reply> ServiceApi::authenticate(const Request& request) const {
  const std::string token = bearerToken(request);
  if (token.empty()) return errorReply(401, "unauthenticated", "Missing bearer token");
  const IdTokenCheck check = signer_.verify(token, wallClockSeconds());
  if (check.verdict == IdTokenVerdict::expired) return errorReply(401, "token_expired", "ID token has expired");
  if (check.verdict != IdTokenVerdict::valid) return errorReply(401, "invalid_token", "ID token is not valid");
  auto account = state_.findAccount(check.claims.accountId);
  if (!account) return errorReply(401, "invalid_token", "Account no longer exists");
  return *account;
}

Reply ServiceApi::regions(const Request& request, Json& /*log*/) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  const std::int64_t now = wallClockSeconds();
  Json list = Json::array();
  for (const auto& info : kRegions) {
    Json region = Json::object();
    region["region"] = info.region;
    region["label"] = info.label;
    region["online"] = info.online;
    region[info.legacyLastSeenKey ? "lastSeenAt" : "nodeLastSeenAt"] = isoTime(now - info.secondsSinceSeen);
    list.push_back(std::move(region));
  }
  return jsonReply(200, Json{{"regions", list}});
}

Reply ServiceApi::entitlements(const Request& request, Json& /*log*/) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  return jsonReply(200, Json{{"entitlements", entitlementJson(std::get<Account>(caller).entitlement)}});
}

Reply ServiceApi::provision(const Request& request, Json& log) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  const Account& account = std::get<Account>(caller);

  const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return badRequest("Body must be a JSON object");
  std::string requested;
  if (auto it = body.find("region"); it != body.end()) {
    if (!it->is_string()) return badRequest("region must be a text");
    requested = trimmed(it->get<std::string>());
    log["region"] = requested;
  }
  if (auto it = body.find("deviceName"); it != body.end() && it->is_string()) log["deviceName"] = *it;
  if (auto it = body.find("manualRegion"); it != body.end() && it->is_boolean()) log["manualRegion"] = *it;
  const auto pq = body.find("pq");
  const bool wantsPq = pq != body.end() && pq->is_object() && pq->value("enabled", false) == true;
  log["pq"] = wantsPq;

  const auto clientKey = decodeKey(body, "clientPublicKey", crypto::kX25519KeySize);
  if (!clientKey) return badRequest("clientPublicKey must be 32 bytes in standard base64");

  const RegionInfo* region = nullptr;
  if (requested.empty()) {
    for (const auto& info : kRegions) {
      if (info.online && (!region || info.secondsSinceSeen < region->secondsSinceSeen)) region = &info;
    }
  } else {
    region = findRegion(requested);
    if (!region || !region->online) {
      Json refusal = Json::object();
      refusal["error"] = "region_unavailable";
      refusal["requestedRegion"] = requested;
      refusal["message"] = region ? "Region is offline" : "Unknown region";
      return jsonReply(409, refusal);
    }
  }

  Json pqAnswer;
  std::optional<crypto::SecretBytes> presharedKey;
  if (wantsPq) {
    if (pq->value("kem", "") != "ML-KEM-768") return badRequest("pq.kem must be ML-KEM-768");
    if (!decodeKey(*pq, "clientX25519PublicKeyB64", crypto::kX25519KeySize) ||
        !decodeKey(*pq, "kemCiphertextB64", MlKem768::kCiphertextSize)) {
      return badRequest("pq needs a 32-byte clientX25519PublicKeyB64 and a 1088-byte kemCiphertextB64");
    }
    std::string presharedKeyB64;
    try {
      presharedKeyB64 = PqHybridKex::deriveServerPresharedKey(
          pqX25519PrivateKey_, mlKemKeys_.decapsulationKey, pq->at("clientX25519PublicKeyB64").get<std::string>(),
          pq->at("kemCiphertextB64").get<std::string>(), config_.pqHkdfSalt);
    } catch (const CryptoError&) {
      // A low-order X25519 key gives the all-zero secret, which OpenSSL refuses.
      return badRequest("clientX25519PublicKeyB64 is not a usable X25519 key");
    }
    presharedKey = crypto::base64DecodeSecret(presharedKeyB64);
    crypto::cleanse(presharedKeyB64.data(), presharedKeyB64.size());
    // A fingerprint lets tests compare both ends' keys without the key ever being written.
    log["pskSha256"] = sha256Hex(*presharedKey);
    pqAnswer = Json{{"enabled", true}, {"kem", "ML-KEM-768"}};
  }

  const auto placed = state_.provisionPeer(account.id, crypto::base64Encode(*clientKey), region->region);
  if (const auto* refusal = std::get_if<PeerRefusal>(&placed)) {
    if (*refusal == PeerRefusal::keyOfOtherAccount) {
      return errorReply(409, "client_key_in_use", "clientPublicKey belongs to another account");
    }
    return errorReply(503, "address_pool_exhausted", "No tunnel address is free");
  }
  Peer peer = std::get<Peer>(placed);
  std::string serverPublicKey = crypto::base64Encode(wireGuardPublicKey_);
  std::string dns = "1.1.1.1";
  if (config_.wireGuard != nullptr) {
    std::string deviceName;
    if (auto it = body.find("deviceName"); it != body.end() && it->is_string()) deviceName = it->get<std::string>();
    auto address = config_.wireGuard->addPeer(account.id, deviceName, *clientKey,
                                              presharedKey ? &*presharedKey : nullptr);
    if (!address) return errorReply(503, "address_pool_exhausted", "No tunnel address is free");
    peer.assignedIp = *address;
    serverPublicKey = config_.wireGuard->publicKeyBase64();
    // The client's resolver setting then points into the tunnel, never at a resolver elsewhere.
    dns = config_.wireGuard->serverAddress();
  }
  Json answer = Json::object();
  if (!requested.empty()) answer["requestedRegion"] = requested;
  answer["resolvedRegion"] = peer.region;
  answer["region"] = peer.region;
  answer["fallbackUsed"] = false;
  answer["assignedIp"] = peer.assignedIp;
  answer["endpoint"] = config_.wireGuardEndpoint;
  answer["serverPublicKey"] = serverPublicKey;
  answer["dns"] = dns;
  if (wantsPq) answer["pq"] = pqAnswer;
  return jsonReply(200, answer);
}

Reply ServiceApi::publicConfig(const Request& request, Json& /*log*/) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  Json pq = Json::object();
  pq["kem"] = "ML-KEM-768";
  pq["apiX25519PublicKeyB64"] = crypto::base64Encode(pqX25519PublicKey_);
  pq["apiMlKemPublicKeyB64"] = crypto::base64Encode(mlKemKeys_.encapsulationKey);
  return jsonReply(200, Json{{"pq", pq}});
}

Reply ServiceApi::checkoutSession(const Request& request, Json& /*log*/) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  return jsonReply(200, Json{{"url", config_.webBaseUrl + "/billing/checkout?session=cs_local_" + randomHex(12)}});
}

Reply ServiceApi::portalSession(const Request& request, Json& /*log*/) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  return jsonReply(200, Json{{"url", config_.webBaseUrl + "/billing/portal?session=bps_local_" + randomHex(12)}});
}

Reply ServiceApi::deleteAccount(const Request& request, Json& /*log*/) {
  auto caller = authenticate(request);
  if (auto* refusal = std::get_if<Reply>(&caller)) return *refusal;
  state_.deleteAccount(std::get<Account>(caller).id);
  return jsonReply(200, Json{{"deleted", true}});
}

Reply ServiceApi::adminEntitle(const Request& request, Json& log) {
  if (config_.adminToken.empty()) return errorReply(403, "admin_disabled", "Start the service with --admin-token");
  const std::string token = bearerToken(request);
  if (token.size() != config_.adminToken.size() ||
      CRYPTO_memcmp(token.data(), config_.adminToken.data(), token.size()) != 0) {
    return errorReply(401, "unauthenticated", "Admin token required");
  }
  const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.value("email", Json()).is_string()) return badRequest("Body needs an \"email\"");
  const std::string email = body["email"].get<std::string>();
  log["email"] = email;
  const Json active = body.value("active", Json(true));
  if (!active.is_boolean()) return badRequest("\"active\" must be a boolean");
  const auto entitlement = state_.setEntitlement(email, active.get<bool>());
  if (!entitlement) return errorReply(404, "account_not_found", "No such account");
  Json answer = Json::object();
  answer["email"] = email;
  answer["entitlements"] = entitlementJson(*entitlement);
  return jsonReply(200, answer);
}

}  // namespace brem::devservice
