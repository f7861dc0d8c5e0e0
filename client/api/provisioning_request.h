#pragma once
// The body of a WireGuard provisioning request, as the service expects it, keys in this order:
//   "region"          only when the requested region, trimmed of ASCII whitespace, is not empty
//                     (the trimmed text is sent; "Auto" is resolved by the caller, never sent);
//   "clientPublicKey" the device's WireGuard public key, base64;
//   "deviceName"      kDesktopDeviceName from the connect flow, kSelfCheckDeviceName from the
//                     self-check;
//   "manualRegion"    whether the service must honour the region rather than pick another;
//   "pq"              only with post-quantum protection: {"enabled": true, "kem": "ML-KEM-768",
//                     "clientX25519PublicKeyB64": …, "kemCiphertextB64": …}.
//
// Pure and thread-safe. Throws ArgumentError when a text is not valid UTF-8 (it could not be
// sent as JSON text without being altered).

#include <optional>
#include <string>
#include <string_view>

namespace brem {

// The names the service files this client's peers under. The service has known the desktop
// client by the name of the platform it first shipped on, and its records and reports of
// every peer provisioned so far carry it; the Linux client keeps the names so they stay one
// device kind there.
inline constexpr const char* kDesktopDeviceName = "macos";
inline constexpr const char* kSelfCheckDeviceName = "macos-smoke";

// Whether the service must honour the requested region ("manualRegion": true) or may place the
// peer where it sees fit.
enum class RegionChoice { serviceMayPick, honourRequested };

// The client's half of the post-quantum exchange (PqHybridKexResult without the secret key).
struct PqProvisionParams {
  std::string clientX25519PublicKeyB64;
  std::string kemCiphertextB64;
};

// Compact JSON text, no whitespace between tokens.
[[nodiscard]] std::string encodeProvisioningRequest(std::string_view clientPublicKey, std::string_view deviceName,
                                                    std::string_view region, RegionChoice regionChoice,
                                                    const std::optional<PqProvisionParams>& pq);

}  // namespace brem
