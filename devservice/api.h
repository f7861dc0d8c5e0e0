#pragma once
// The service REST API stand-in: regions, entitlements, WireGuard provisioning (with the
// post-quantum pre-shared key), the public configuration, billing session URLs, account
// deletion, and one admin call that grants entitlements.
//
// Every /v1 call needs "authorization: Bearer <ID token>" from the identity stand-in and
// answers 401 with {"error": "unauthenticated" | "invalid_token" | "token_expired", ...}
// otherwise. The admin call needs "authorization: Bearer <admin token>" and is switched off
// when no admin token was configured.
//
// The service's long-term keys (WireGuard X25519, post-quantum X25519 and ML-KEM-768) are
// drawn at construction and live as long as the process. The pre-shared key is derived the
// way the client derives it and never leaves this object; only its SHA-256 goes to the log.
// Thread-safe.

#include <string>
#include <variant>

#include "crypto/crypto_primitives.h"
#include "crypto/ml_kem768.h"
#include "devservice/exchange.h"
#include "devservice/id_token.h"
#include "devservice/state.h"
#include "devservice/wg_server.h"

namespace brem::devservice {

struct ApiConfig {
  std::string webBaseUrl;         // billing pages are below it
  std::string wireGuardEndpoint;  // host:port handed out as "endpoint"
  std::string pqHkdfSalt;         // must equal the client's BuildSettings::pqHkdfSalt
  std::string adminToken;         // empty: the admin call is switched off
  // When set, provisioning puts the peer on this server, whose key, address pool and tunnel
  // address (as "dns") the answer then carries.
  WireGuardServer* wireGuard = nullptr;
};

class ServiceApi {
 public:
  ServiceApi(DevState& state, const IdTokenSigner& signer, ApiConfig config);

  Reply regions(const Request& request, Json& log);          // GET /v1/vpn/regions
  Reply entitlements(const Request& request, Json& log);     // GET /v1/entitlements/me
  Reply provision(const Request& request, Json& log);        // POST /v1/vpn/clients/provision
  Reply publicConfig(const Request& request, Json& log);     // GET /v1/config/public
  Reply checkoutSession(const Request& request, Json& log);  // POST /v1/billing/checkout-session
  Reply portalSession(const Request& request, Json& log);    // POST /v1/billing/portal-session
  Reply deleteAccount(const Request& request, Json& log);    // DELETE /v1/account
  Reply adminEntitle(const Request& request, Json& log);     // POST /admin/entitle {"email", "active"?}

 private:
  // The signed-in account of a bearer token, or the 401 reply.
  [[nodiscard]] std::variant<Account, Reply> authenticate(const Request& request) const;

  DevState& state_;
  const IdTokenSigner& signer_;
  ApiConfig config_;
  crypto::SecretBytes wireGuardPrivateKey_;
  crypto::Bytes wireGuardPublicKey_;
  crypto::SecretBytes pqX25519PrivateKey_;
  crypto::Bytes pqX25519PublicKey_;
  MlKem768::KeyPair mlKemKeys_;
};

}  // namespace brem::devservice
