#include "host/platform/profile_book.h"

namespace brem {

namespace {

class UnsavedConnection final : public TunnelConnection {
 public:
  [[nodiscard]] TunnelStatus status() const override { return TunnelStatus::invalid; }
  void startTunnel() override {
    throw HostError(kProfileStoreErrorDomain, 1, "The VPN configuration is invalid: the profile was never saved.");
  }
  void stopTunnel(StopBlock) override {}
  [[nodiscard]] bool isProviderSession() const override { return true; }
  Task<std::optional<ByteBuffer>> sendProviderMessage(ByteBuffer) override {
    throw HostError(kProfileStoreErrorDomain, 2, "The VPN session is not available: the profile was never saved.");
    co_return std::nullopt;
  }
};

}  // namespace

TunnelProfile unsavedProfile() {
  TunnelProfile profile;
  profile.connection = std::make_shared<UnsavedConnection>();
  return profile;
}

HostError staleProfileError() {
  return HostError(kProfileStoreErrorDomain, 3, "The VPN configuration is stale: it is no longer in the preferences.");
}

HostError missingProfileError() {
  return HostError(kProfileStoreErrorDomain, 4,
                   "The VPN configuration could not be removed: it is not in the preferences.");
}

HostError profilesNotWrittenError(const std::exception& cause) {
  return HostError(kProfileStoreErrorDomain, 5, "The VPN preferences could not be written.", {},
                   std::string(cause.what()));
}

}  // namespace brem
