/*
 * Turns each service operation into one HTTP request and a task that yields its decoded answer.
 * The public methods build the request and hand it to a file-local coroutine, which awaits perform
 * for sending and the status check. Except for account deletion, the body then goes to a decoder
 * from api_answer_decoding.h, so an answer with a failing status is never decoded.
 */
#include "client/api/brem_api.h"

#include "client/api/api_answer_decoding.h"
#include "runtime/errors.h"

namespace brem {
namespace {

// The body of a 2xx answer; HttpStatusError(prefix, status, body) for any other status.
Task<std::string> perform(HttpClient& http, HttpRequest request, std::string failurePrefix) {
  HttpResponse response = co_await http.send(std::move(request));
  // The prefix comes from the operation, so the message names what failed; status and body are
  // passed on as received.
  if (!response.isSuccess()) throw HttpStatusError(std::move(failurePrefix), response.status, std::move(response.body));
  co_return std::move(response.body);
}

Task<std::vector<Json>> fetchRegions(HttpClient& http, HttpRequest request) {
  std::string body = co_await perform(http, std::move(request), "Regions failed: ");
  co_return decodeRegionList(body);
}

Task<Entitlement> fetchEntitlement(HttpClient& http, HttpRequest request) {
  std::string body = co_await perform(http, std::move(request), "Entitlements failed: ");
  co_return decodeEntitlement(body);
}

Task<Json> fetchObject(HttpClient& http, HttpRequest request, std::string failurePrefix) {
  std::string body = co_await perform(http, std::move(request), std::move(failurePrefix));
  co_return decodeJsonObject(body);
}

// Encodes inside the task so that even an argument that cannot be sent fails at the await.
Task<Json> provision(HttpClient& http, HttpRequest request, std::string clientPublicKey, std::string deviceName,
                     std::string region, RegionChoice regionChoice, std::optional<PqProvisionParams> pq) {
  // Fills the body that provisionWireGuard left empty. An exception from the encoder is stored in
  // the task rather than thrown at the caller of provisionWireGuard.
  request.body = encodeProvisioningRequest(clientPublicKey, deviceName, region, regionChoice, pq);
  co_return co_await fetchObject(http, std::move(request), "Provision failed: ");
}

Task<std::string> fetchSessionUrl(HttpClient& http, HttpRequest request, std::string failurePrefix,
                                  std::string missingMessage) {
  // Two failures stay distinct: a bad status gives failurePrefix with the status, while a 2xx
  // answer without a usable "url" gives missingMessage.
  std::string body = co_await perform(http, std::move(request), std::move(failurePrefix));
  co_return decodeBillingSessionUrl(body, missingMessage);
}

Task<void> fetchNothing(HttpClient& http, HttpRequest request, std::string failurePrefix) {
  // The returned body is dropped, but the await is still needed: it sends the request and throws
  // on a status outside 2xx.
  co_await perform(http, std::move(request), std::move(failurePrefix));
}

}  // namespace

BremApi::BremApi(HttpClient& http, std::string apiBaseUrl, std::string idToken)
    : http_(http), apiBaseUrl_(std::move(apiBaseUrl)), idToken_(std::move(idToken)) {}

// Builds the whole request from the members at call time. The path is joined to the base URL as it
// stands, so it must start with a slash.
HttpRequest BremApi::makeRequest(std::string method, std::string_view path, ContentType contentType, std::string body,
                                 Duration timeout) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = apiBaseUrl_ + std::string(path);
  // The token goes into this header only, not the URL; perform builds its error from prefix,
  // status and body, without drawing on the request.
  request.headers.emplace_back("authorization", "Bearer " + idToken_);
  if (contentType == ContentType::json) request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  request.timeout = timeout;
  return request;
}

// This method and those below are plain functions, not coroutines. A member coroutine would keep a
// pointer to this BremApi in its frame and need it alive until the end; the free coroutine holds
// only its own arguments and the HttpClient reference.
Task<std::vector<Json>> BremApi::listRegions() {
  return fetchRegions(http_, makeRequest("GET", "/v1/vpn/regions", ContentType::none, {}, kRequestTimeout));
}

Task<Entitlement> BremApi::getMyEntitlements() {
  return fetchEntitlement(http_, makeRequest("GET", "/v1/entitlements/me", ContentType::none, {}, kRequestTimeout));
}

Task<Json> BremApi::provisionWireGuard(std::string clientPublicKey, std::string deviceName, std::string region,
                                       RegionChoice regionChoice, std::optional<PqProvisionParams> pq) {
  return provision(http_, makeRequest("POST", "/v1/vpn/clients/provision", ContentType::json, {}, kProvisionTimeout),
                   std::move(clientPublicKey), std::move(deviceName), std::move(region), regionChoice, std::move(pq));
}

Task<Json> BremApi::getPublicConfig() {
  return fetchObject(http_, makeRequest("GET", "/v1/config/public", ContentType::none, {}, kRequestTimeout),
                     "Public config failed: ");
}

Task<std::string> BremApi::createCheckoutSession() {
  // The operation has no parameters, so an empty JSON object is sent to match the declared content
  // type.
  return fetchSessionUrl(http_,
                         makeRequest("POST", "/v1/billing/checkout-session", ContentType::json, "{}", kRequestTimeout),
                         "Checkout failed: ", "Missing checkout url");
}

Task<std::string> BremApi::createPortalSession() {
  return fetchSessionUrl(http_,
                         makeRequest("POST", "/v1/billing/portal-session", ContentType::json, "{}", kRequestTimeout),
                         "Portal failed: ", "Missing portal url");
}

Task<void> BremApi::deleteAccount() {
  return fetchNothing(http_, makeRequest("DELETE", "/v1/account", ContentType::json, {}, kRequestTimeout),
                      "Account delete failed: ");
}

}  // namespace brem
