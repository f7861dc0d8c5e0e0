#pragma once
// Packaging: which packaging the running build has (provider as app extension or as system
// extension), which network-extension entitlement it was signed with, which bundle identifier
// the provider has, and a preflight snapshot that says when those do not fit together.
//
// Threading: main loop. The entitlement mode is read once per process (also when it reads
// "unknown", which is never retried); the bundle folders are listed again on every call.
// Nothing here fails: unreadable folders, bundles and signatures are skipped or read as
// "unknown", which the preflight message reports.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/app_bundle.h"
#include "host/platform/code_signing_entitlements.h"

namespace brem {

inline constexpr const char* kPackagingModeSystemExtension = "systemextension";
inline constexpr const char* kPackagingModeAppExtension = "appex";
inline constexpr const char* kEntitlementModeUnknown = "unknown";

inline constexpr const char* kPreflightMissingProvider =
    "BREM VPN Network Extension is missing from this build. In Xcode, ensure target dependency BREMPacketTunnel is "
    "enabled for Runner.";
inline constexpr const char* kPreflightSystemExtensionNotPackaged =
    "This build is signed for system-extension VPN mode, but only an app extension is packaged. Reinstall a build "
    "packaged for system extension.";
inline constexpr const char* kPreflightAppExtensionNotPackaged =
    "This build is signed for app-extension VPN mode, but no app extension is packaged.";
inline constexpr const char* kPreflightUnknownEntitlement =
    "Unable to read network-extension entitlement mode from app signature.";

struct PreflightSnapshot {
  std::string packagingMode;
  std::string entitlementMode;
  std::optional<std::string> preflightError;

  // The provider runs as a system extension: packaged as one and signed for it.
  [[nodiscard]] bool isSystemExtensionMode() const {
    return packagingMode == kPackagingModeSystemExtension && entitlementMode == kEntitlementModeSystemExtension;
  }
  // packagingMode + "|" + entitlementMode; stored in the profile to recognise one written by a
  // build of the other packaging.
  [[nodiscard]] std::string modeSignature() const { return packagingMode + "|" + entitlementMode; }
};

class Packaging {
 public:
  Packaging(const AppBundle& bundle, const CodeSigningEntitlements& entitlements)
      : bundle_(bundle), entitlements_(entitlements) {}

  [[nodiscard]] std::string readNetworkExtensionEntitlementMode();
  // Bundles in the plug-ins folder, then the system-extensions folder, whose lower-cased path
  // extension is `pathExtension` (lower case, without the dot).
  [[nodiscard]] std::vector<std::filesystem::path> providerBundleURLs(std::string_view pathExtension) const;
  // The identifier of the first packaged bundle that declares the packet-tunnel provider.
  [[nodiscard]] std::optional<std::string> embeddedProviderBundleIdentifier() const;
  // The embedded one, else the application's identifier + ".network-extension", else nothing.
  [[nodiscard]] std::optional<std::string> providerBundleIdentifier() const;
  [[nodiscard]] PreflightSnapshot preflightSnapshot();

  [[nodiscard]] const AppBundle& bundle() const { return bundle_; }

 private:
  const AppBundle& bundle_;
  const CodeSigningEntitlements& entitlements_;
  std::optional<std::string> cachedEntitlementMode_;
};

}  // namespace brem
