#pragma once
// TunneldProviderBundle: the application bundle on Linux, where the packet-tunnel provider is
// not a folder inside the bundle but the brem-tunneld program, run by the system as a service.
//
// The provider counts as packaged as a system extension when the program is present (the
// first existing of `programCandidates`) and the service is (its socket exists; a socket in a
// folder the user may not enter counts, the activation then says what is missing). It then
// shows as one bundle in the system-extensions folder, declaring the packet-tunnel provider
// under the system-extension identifier. Otherwise no provider is packaged, and
// `missingProviderMessage` says in Linux terms which piece is missing and what to do.
//
// The bundle's own identifier and manifests are those of the install tree at `root`, if any.
// Threading: any thread; it only reads the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/app_bundle.h"

namespace brem {

inline constexpr const char* kTunneldProgramMissingMessage =
    "The BREM VPN tunnel service program (brem-tunneld) is missing from this installation. Reinstall BREM VPN, or "
    "set BREM_TUNNELD_PATH to the brem-tunneld program.";
inline constexpr const char* kTunneldServiceMissingMessage =
    "The BREM VPN tunnel service is not running. Start it with `sudo systemctl enable --now brem-tunneld`, then "
    "try again.";

class TunneldProviderBundle final : public AppBundle {
 public:
  TunneldProviderBundle(std::filesystem::path root, std::vector<std::filesystem::path> programCandidates,
                        std::filesystem::path socketPath);

  // $BREM_TUNNELD_PATH when set; else brem-tunneld next to `executable` (a build tree), then
  // where the install rules put it relative to `executable` and at the configured prefix, then
  // the usual system folders.
  static std::vector<std::filesystem::path> defaultProgramCandidates(const std::filesystem::path& executable);

  [[nodiscard]] std::filesystem::path bundlePath() const override { return root_; }
  [[nodiscard]] std::optional<std::string> bundleIdentifier() const override;
  [[nodiscard]] std::optional<std::vector<std::filesystem::path>> contentsOfDirectory(
      const std::filesystem::path& directory) const override;
  [[nodiscard]] std::optional<BundleInfo> openBundle(const std::filesystem::path& path) const override;
  [[nodiscard]] std::optional<std::string> missingProviderMessage() const override;

  [[nodiscard]] std::optional<std::filesystem::path> providerProgram() const;
  [[nodiscard]] bool servicePresent() const;

 private:
  [[nodiscard]] std::filesystem::path providerBundlePath() const;

  std::filesystem::path root_;
  std::vector<std::filesystem::path> programCandidates_;
  std::filesystem::path socketPath_;
};

}  // namespace brem
