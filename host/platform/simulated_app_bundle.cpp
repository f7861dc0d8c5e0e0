#include "host/platform/simulated_app_bundle.h"

#include <algorithm>

#include "host/platform/bundle_layout.h"
#include "host/core/provider_contract.h"

namespace brem {

SimulatedAppBundle SimulatedAppBundle::healthyAppExtensionBuild() {
  SimulatedAppBundle bundle("/Applications/BREM VPN.app", std::string("com.halvex.zoriver.macos"));
  BundleInfo provider;
  provider.bundleIdentifier = "com.halvex.zoriver.macos.network-extension";
  provider.infoDictionary = ValueMap{
      {bundle_layout::kBundleIdentifierKey, "com.halvex.zoriver.macos.network-extension"},
      {provider_contract::kAppExtensionInfoKey,
       ValueMap{{provider_contract::kExtensionPointIdentifierKey, provider_contract::kPacketTunnelExtensionPoint}}},
  };
  bundle.addBundle(bundle_layout::kPlugInsDirectory, "BREMPacketTunnel.appex", std::move(provider));
  return bundle;
}

void SimulatedAppBundle::addBundle(const std::filesystem::path& directory, const std::string& name, BundleInfo info) {
  std::filesystem::path full = path_ / directory / name;
  auto& entries = directories_[directory];
  entries.push_back(full);
  std::sort(entries.begin(), entries.end());
  bundles_[full] = std::move(info);
}

std::optional<std::vector<std::filesystem::path>> SimulatedAppBundle::contentsOfDirectory(
    const std::filesystem::path& directory) const {
  auto found = directories_.find(directory);
  if (found == directories_.end()) return std::nullopt;
  return found->second;
}

std::optional<BundleInfo> SimulatedAppBundle::openBundle(const std::filesystem::path& path) const {
  auto found = bundles_.find(path);
  if (found == bundles_.end()) return std::nullopt;
  return found->second;
}

}  // namespace brem
