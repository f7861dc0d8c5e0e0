#include "host/tunnel/packaging.h"

#include <algorithm>
#include <cctype>

#include "host/platform/bundle_layout.h"
#include "host/core/provider_contract.h"

namespace brem {

namespace {

namespace contract = provider_contract;

const char* const kProviderFolders[] = {bundle_layout::kPlugInsDirectory, bundle_layout::kSystemExtensionsDirectory};

std::string lowerCasePathExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool declaresPacketTunnelProvider(const ValueMap& info) {
  if (const Value* extension = info.find(contract::kAppExtensionInfoKey); extension && extension->isMap()) {
    const Value* point = extension->get(contract::kExtensionPointIdentifierKey);
    if (point && point->isString() && *point->asString() == contract::kPacketTunnelExtensionPoint) return true;
  }
  if (const Value* network = info.find(contract::kSystemExtensionInfoKey); network && network->isMap()) {
    const Value* classes = network->get(contract::kProviderClassesKey);
    if (classes && classes->isMap() && classes->asMap()->contains(contract::kPacketTunnelExtensionPoint)) return true;
  }
  return false;
}

}  // namespace

std::string Packaging::readNetworkExtensionEntitlementMode() {
  if (cachedEntitlementMode_) return *cachedEntitlementMode_;
  std::vector<std::string> values;
  if (auto entitlements = entitlements_.ownEntitlements()) {
    if (const Value* entry = entitlements->find(kNetworkExtensionEntitlement)) {
      if (const auto* single = entry->asString()) {
        values.push_back(*single);
      } else if (const auto* list = entry->asList()) {
        for (const auto& item : *list) {
          if (const auto* text = item.asString()) values.push_back(*text);
        }
      }
    }
  }
  auto has = [&](const char* mode) { return std::find(values.begin(), values.end(), mode) != values.end(); };
  std::string mode = has(kEntitlementModeSystemExtension) ? kEntitlementModeSystemExtension
                     : has(kEntitlementModeAppExtension)  ? kEntitlementModeAppExtension
                                                          : kEntitlementModeUnknown;
  cachedEntitlementMode_ = mode;
  return mode;
}

std::vector<std::filesystem::path> Packaging::providerBundleURLs(std::string_view pathExtension) const {
  std::vector<std::filesystem::path> found;
  for (const char* folder : kProviderFolders) {
    auto entries = bundle_.contentsOfDirectory(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (lowerCasePathExtension(entry) == pathExtension) found.push_back(entry);
    }
  }
  return found;
}

std::optional<std::string> Packaging::embeddedProviderBundleIdentifier() const {
  for (const char* folder : kProviderFolders) {
    auto entries = bundle_.contentsOfDirectory(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      std::string extension = lowerCasePathExtension(entry);
      if (extension != contract::kAppExtensionPathExtension && extension != contract::kSystemExtensionPathExtension) {
        continue;
      }
      auto info = bundle_.openBundle(entry);
      if (!info || !info->bundleIdentifier || !info->infoDictionary) continue;
      if (declaresPacketTunnelProvider(*info->infoDictionary)) return info->bundleIdentifier;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Packaging::providerBundleIdentifier() const {
  if (auto embedded = embeddedProviderBundleIdentifier()) return embedded;
  if (auto own = bundle_.bundleIdentifier()) return *own + contract::kDefaultProviderIdentifierSuffix;
  return std::nullopt;
}

PreflightSnapshot Packaging::preflightSnapshot() {
  std::size_t appExtensions = providerBundleURLs(contract::kAppExtensionPathExtension).size();
  std::size_t systemExtensions = providerBundleURLs(contract::kSystemExtensionPathExtension).size();
  PreflightSnapshot snapshot;
  snapshot.entitlementMode = readNetworkExtensionEntitlementMode();
  snapshot.packagingMode = systemExtensions > 0 ? kPackagingModeSystemExtension : kPackagingModeAppExtension;
  if (appExtensions == 0 && systemExtensions == 0) {
    snapshot.preflightError = bundle_.missingProviderMessage().value_or(kPreflightMissingProvider);
  } else if (snapshot.entitlementMode == kEntitlementModeSystemExtension && systemExtensions == 0) {
    snapshot.preflightError = kPreflightSystemExtensionNotPackaged;
  } else if (snapshot.entitlementMode == kEntitlementModeAppExtension && appExtensions == 0) {
    snapshot.preflightError = kPreflightAppExtensionNotPackaged;
  } else if (snapshot.entitlementMode == kEntitlementModeUnknown) {
    snapshot.preflightError = kPreflightUnknownEntitlement;
  }
  return snapshot;
}

}  // namespace brem
