#include "host/platform/profile_store_file.h"

#include "host/core/provider_contract.h"

#include <stdexcept>

#include "host/core/value_json.h"
#include "runtime/diagnostics.h"
#include "runtime/json.h"
#include "runtime/xdg_paths.h"

namespace brem {

namespace {

constexpr int kFormatVersion = 1;

Json optionalString(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> stringField(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json toJson(const TunnelProfile& profile) {
  Json object = Json::object();
  object["identifier"] = profile.identifier;
  object["localizedDescription"] = optionalString(profile.localizedDescription);
  object["isEnabled"] = profile.isEnabled;
  if (profile.providerProtocol) {
    const auto& protocol = *profile.providerProtocol;
    Json protocolObject = Json::object();
    protocolObject["providerBundleIdentifier"] = optionalString(protocol.providerBundleIdentifier);
    protocolObject["serverAddress"] = optionalString(protocol.serverAddress);
    protocolObject["providerConfiguration"] =
        protocol.providerConfiguration ? jsonFromValue(Value(*protocol.providerConfiguration)) : Json(nullptr);
    object["providerProtocol"] = std::move(protocolObject);
  } else {
    object["providerProtocol"] = nullptr;
  }
  return object;
}

TunnelProfile fromJson(const Json& object) {
  TunnelProfile profile;
  profile.identifier = stringField(object, "identifier").value_or("");
  profile.localizedDescription = stringField(object, "localizedDescription");
  auto enabled = object.find("isEnabled");
  profile.isEnabled = enabled != object.end() && enabled->is_boolean() && enabled->get<bool>();
  auto protocol = object.find("providerProtocol");
  if (protocol != object.end() && protocol->is_object()) {
    TunnelProviderProtocol providerProtocol;
    providerProtocol.providerBundleIdentifier = stringField(*protocol, "providerBundleIdentifier");
    providerProtocol.serverAddress = stringField(*protocol, "serverAddress");
    auto configuration = protocol->find("providerConfiguration");
    if (configuration != protocol->end() && configuration->is_object()) {
      providerProtocol.providerConfiguration = *valueFromJson(*configuration).asMap();
    }
    profile.providerProtocol = std::move(providerProtocol);
  }
  return profile;
}

}  // namespace

std::filesystem::path ProfileStoreFile::defaultPath() { return xdg::appDataDir() / "vpn-profiles.json"; }

std::vector<TunnelProfile> ProfileStoreFile::read(EventLoop& loop) const {
  std::optional<std::string> text;
  try {
    text = AtomicFile::readNow(path());
  } catch (const StorageError& e) {
    diagnostic("VPN profile store could not be opened; starting without profiles: " + e.displayForm());
    return {};
  }
  if (!text) return {};
  std::vector<TunnelProfile> profiles;
  try {
    Json document = Json::parse(*text);
    const Json& list = document.at("profiles");
    if (!list.is_array()) throw std::runtime_error("profiles is not a list");
    for (const auto& item : list) {
      if (!item.is_object()) throw std::runtime_error("a profile is not an object");
      profiles.push_back(fromJson(item));
    }
    return profiles;
  } catch (const std::exception&) {
    try {
      std::filesystem::path aside = AtomicFile::moveAsideNow(path(), loop.wallNow());
      diagnostic("VPN profile store could not be read; moved aside to " + aside.filename().string());
    } catch (const StorageError& e) {
      diagnostic("VPN profile store could not be read nor moved aside: " + e.displayForm());
    }
    return {};
  }
}

Future<void> ProfileStoreFile::write(EventLoop& loop, const std::vector<TunnelProfile>& profiles) const {
  Json document = Json::object();
  document["version"] = kFormatVersion;
  Json list = Json::array();
  for (TunnelProfile profile : profiles) {
    // The configuration text holds the WireGuard private and pre-shared keys, which live in
    // the keyring (or its private fallback) only; every start saves the profile again with
    // the configuration it runs, so nothing needs it from this file.
    if (profile.providerProtocol && profile.providerProtocol->providerConfiguration) {
      profile.providerProtocol->providerConfiguration->erase(provider_contract::kWgQuickConfigKey);
    }
    list.push_back(toJson(profile));
  }
  document["profiles"] = std::move(list);
  return file_->write(loop, document.dump(2) + "\n");
}

}  // namespace brem
