#pragma once
// BremApi: the client of the VPN service's REST API, authorised by one ID token.
//
// Stateless apart from the token: create one per token (usually per call) and drop it after.
// The HttpClient must outlive every task this object returns; the BremApi itself need not
// (each task holds copies of what it sends).
//
// Contract of every operation:
// - One request, no retries (after an expired token the caller refreshes and calls again).
// - Headers: "authorization: Bearer <ID token>", plus "content-type: application/json" where
//   the operation sends JSON. Header names are lower case.
// - Time-out: 15 s, provisioning 25 s, carried on the request so the HttpClient enforces it
//   (mock time under FakeHttpClient, the real clock under CurlHttpClient). A time-out fails
//   with TimeoutError; transport failures (NetworkError) reach the caller unchanged.
// - A status outside 200-299 fails with HttpStatusError: the operation's prefix, the decimal
//   status, one space, the body as received ("Regions failed: 401 {…}"), so " 401 " can be
//   found in the message.
// - A success answer that is not the expected JSON fails as api_answer_decoding.h says
//   (FormatError, TypeError for entitlements, StateError "Missing checkout url" / "Missing
//   portal url").
// - The ID token never appears in an error message.
// Must be used on the loop thread of the HttpClient.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/provisioning_request.h"
#include "client/models/entitlement.h"
#include "runtime/event_loop.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/task.h"

namespace brem {

class BremApi {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{15};
  static constexpr std::chrono::seconds kProvisionTimeout{25};

  // `apiBaseUrl` is an origin without a trailing path (BuildSettings::apiBaseUrl); paths are
  // appended to it directly.
  BremApi(HttpClient& http, std::string apiBaseUrl, std::string idToken);

  // GET /v1/vpn/regions: the region objects of the answer (see decodeRegionList).
  Task<std::vector<Json>> listRegions();
  // GET /v1/entitlements/me.
  Task<Entitlement> getMyEntitlements();
  // POST /v1/vpn/clients/provision with encodeProvisioningRequest's body; the answer object
  // unchanged ("assignedIp", "endpoint", "serverPublicKey", ... are checked by the caller).
  Task<Json> provisionWireGuard(std::string clientPublicKey, std::string deviceName, std::string region,
                                RegionChoice regionChoice = RegionChoice::serviceMayPick,
                                std::optional<PqProvisionParams> pq = {});
  // GET /v1/config/public: the answer object unchanged (the caller reads "pq").
  Task<Json> getPublicConfig();
  // POST /v1/billing/checkout-session with "{}": the checkout page's URL.
  Task<std::string> createCheckoutSession();
  // POST /v1/billing/portal-session with "{}": the billing portal page's URL.
  Task<std::string> createPortalSession();
  // DELETE /v1/account; the answer's body is not read.
  Task<void> deleteAccount();

 private:
  enum class ContentType { none, json };
  // Everything a call needs, copied, so the returned task does not depend on this object.
  [[nodiscard]] HttpRequest makeRequest(std::string method, std::string_view path, ContentType contentType,
                                        std::string body, Duration timeout) const;

  HttpClient& http_;
  std::string apiBaseUrl_;
  std::string idToken_;
};

}  // namespace brem
