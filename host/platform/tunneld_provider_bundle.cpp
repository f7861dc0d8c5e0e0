/*
 * Makes a service program and its socket look like a system extension bundle. The listing and the
 * opening of that bundle both depend on the same check for missing pieces, and nothing is cached,
 * so a service installed or started later shows at the next query. The bundle's path is only a key
 * built from the root: the listing hands it out, and opening compares against it without reading a
 * folder there.
 */
#include "host/platform/tunneld_provider_bundle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/core/provider_contract.h"
#include "host/platform/bundle_layout.h"

namespace brem {

namespace contract = provider_contract;

namespace {
constexpr const char* kProviderBundleName = "brem-tunneld.systemextension";

// Where `cmake --install` puts the service, absolute and relative to the folder of brem-vpn;
// the build passes both from its install directories. The relative one keeps an install tree
// that was moved (or installed under another prefix) working.
#ifndef BREM_TUNNELD_INSTALL_PATH
#define BREM_TUNNELD_INSTALL_PATH "/usr/libexec/brem-vpn/brem-tunneld"
#endif
#ifndef BREM_TUNNELD_RELATIVE_PATH
#define BREM_TUNNELD_RELATIVE_PATH "../libexec/brem-vpn/brem-tunneld"
#endif
}  // namespace

TunneldProviderBundle::TunneldProviderBundle(std::filesystem::path root,
                                             std::vector<std::filesystem::path> programCandidates,
                                             std::filesystem::path socketPath)
    : root_(std::move(root)), programCandidates_(std::move(programCandidates)), socketPath_(std::move(socketPath)) {}

std::vector<std::filesystem::path> TunneldProviderBundle::defaultProgramCandidates(
    const std::filesystem::path& executable) {
  const char* configured = std::getenv("BREM_TUNNELD_PATH");
  // The variable replaces the whole list, so a wrong path in it gets no fallback; an empty value
  // counts as unset.
  if (configured != nullptr && *configured != '\0') return {configured};
  std::filesystem::path folder = executable.parent_path();
  // Order matters, as the first usable candidate wins. With the default macros,
  // /opt/x/bin/brem-vpn gives /opt/x/bin/brem-tunneld, then /opt/x/libexec/brem-vpn/brem-tunneld;
  // the ".." is folded as text, without following links.
  return {folder / "brem-tunneld", (folder / BREM_TUNNELD_RELATIVE_PATH).lexically_normal(), BREM_TUNNELD_INSTALL_PATH,
          "/usr/sbin/brem-tunneld", "/usr/libexec/brem-vpn/brem-tunneld", "/usr/lib/brem-vpn/brem-tunneld"};
}

std::optional<std::filesystem::path> TunneldProviderBundle::providerProgram() const {
  for (const auto& candidate : programCandidates_) {
    std::error_code error;
    // Folders can carry the execute bit too, hence the regular-file test. A candidate that cannot
    // be examined is skipped, not thrown on.
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool TunneldProviderBundle::servicePresent() const {
  std::error_code error;
  if (std::filesystem::exists(socketPath_, error)) return true;
  // A false from exists covers both an absent socket and a folder that may not be searched; only
  // the error code tells them apart.
  return error.value() == EACCES;
}

std::optional<std::string> TunneldProviderBundle::missingProviderMessage() const {
  // The program comes first: with both pieces absent, advice to start the service would not help.
  if (!providerProgram()) return std::string(kTunneldProgramMissingMessage);
  if (!servicePresent()) return std::string(kTunneldServiceMissingMessage);
  return std::nullopt;
}

std::filesystem::path TunneldProviderBundle::providerBundlePath() const {
  return root_ / bundle_layout::kSystemExtensionsDirectory / kProviderBundleName;
}

std::optional<std::string> TunneldProviderBundle::bundleIdentifier() const {
  auto manifest = bundle_layout::readManifest(root_ / bundle_layout::kInfoManifest);
  if (!manifest) return std::nullopt;
  const Value* identifier = manifest->find(bundle_layout::kBundleIdentifierKey);
  // An absent, non-string or empty identifier reads the same as no manifest at all.
  if (identifier == nullptr || !identifier->isString() || identifier->asString()->empty()) return std::nullopt;
  return *identifier->asString();
}

std::optional<std::vector<std::filesystem::path>> TunneldProviderBundle::contentsOfDirectory(
    const std::filesystem::path& directory) const {
  if (directory == bundle_layout::kSystemExtensionsDirectory) {
    // An empty list means a known folder with nothing in it, while nullopt below means a folder
    // this bundle does not know. Paths are compared as spelled.
    if (missingProviderMessage()) return std::vector<std::filesystem::path>{};
    return std::vector<std::filesystem::path>{providerBundlePath()};
  }
  if (directory == bundle_layout::kPlugInsDirectory) return std::vector<std::filesystem::path>{};
  return std::nullopt;
}

std::optional<BundleInfo> TunneldProviderBundle::openBundle(const std::filesystem::path& path) const {
  // Checked again here, because the service may have gone since the folder was listed.
  if (path != providerBundlePath() || missingProviderMessage()) return std::nullopt;
  BundleInfo info;
  info.bundleIdentifier = contract::kSystemExtensionIdentifier;
  info.infoDictionary = ValueMap{
      {bundle_layout::kBundleIdentifierKey, std::string(contract::kSystemExtensionIdentifier)},
      {contract::kSystemExtensionInfoKey,
       ValueMap{{contract::kProviderClassesKey, ValueMap{{contract::kPacketTunnelExtensionPoint, std::string("brem-tunneld")}}}}},
  };
  return info;
}

}  // namespace brem
