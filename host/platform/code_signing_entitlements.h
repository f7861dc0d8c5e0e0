#pragma once
// CodeSigningEntitlements: the entitlements the running application was signed with.
//
// On Linux the entitlements manifest of the install tree stands in for the code signature
// (bundle_layout.h). `ownEntitlements` gives nothing when the signature (manifest) cannot be
// read or holds no entitlements dictionary. Threading: any thread.

#include <filesystem>
#include <optional>

#include "runtime/value.h"

namespace brem {

inline constexpr const char* kNetworkExtensionEntitlement = "com.apple.developer.networking.networkextension";
inline constexpr const char* kEntitlementModeSystemExtension = "packet-tunnel-provider-systemextension";
inline constexpr const char* kEntitlementModeAppExtension = "packet-tunnel-provider";

class CodeSigningEntitlements {
 public:
  virtual ~CodeSigningEntitlements() = default;
  [[nodiscard]] virtual std::optional<ValueMap> ownEntitlements() const = 0;
};

// Reads <bundle>/Contents/entitlements.json.
class ManifestEntitlements final : public CodeSigningEntitlements {
 public:
  explicit ManifestEntitlements(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}
  [[nodiscard]] std::optional<ValueMap> ownEntitlements() const override;

 private:
  std::filesystem::path bundle_;
};

// Entitlements given in memory; nothing stands for a signature that cannot be read.
class SimulatedEntitlements final : public CodeSigningEntitlements {
 public:
  explicit SimulatedEntitlements(std::optional<ValueMap> entitlements) : entitlements_(std::move(entitlements)) {}
  [[nodiscard]] std::optional<ValueMap> ownEntitlements() const override { return entitlements_; }

 private:
  std::optional<ValueMap> entitlements_;
};

}  // namespace brem
