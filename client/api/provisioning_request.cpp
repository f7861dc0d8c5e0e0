#include "client/api/provisioning_request.h"

#include "client/core/text.h"
#include "runtime/errors.h"
#include "runtime/json.h"

namespace brem {

std::string encodeProvisioningRequest(std::string_view clientPublicKey, std::string_view deviceName,
                                      std::string_view region, RegionChoice regionChoice,
                                      const std::optional<PqProvisionParams>& pq) {
  Json body = Json::object();
  std::string requestedRegion = text::trim(region);
  if (!requestedRegion.empty()) body["region"] = requestedRegion;
  body["clientPublicKey"] = clientPublicKey;
  body["deviceName"] = deviceName;
  body["manualRegion"] = regionChoice == RegionChoice::honourRequested;
  if (pq) {
    body["pq"] = Json{{"enabled", true},
                      {"kem", "ML-KEM-768"},
                      {"clientX25519PublicKeyB64", pq->clientX25519PublicKeyB64},
                      {"kemCiphertextB64", pq->kemCiphertextB64}};
  }
  try {
    return body.dump();
  } catch (const Json::type_error& error) {
    throw ArgumentError(std::string("provisioning request: ") + error.what());
  }
}

}  // namespace brem
