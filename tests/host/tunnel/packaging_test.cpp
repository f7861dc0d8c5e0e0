/*
 * Writes small install trees to disk, reads them back through the bundle and entitlement readers,
 * and checks what Packaging concludes from the two. The provider folders decide the packaging
 * mode, the entitlements manifest decides the entitlement mode, and preflight reports an error
 * when they disagree or one is missing. The later tests cover caching, the choice of provider
 * identifier and finding the bundle around an executable.
 */
#include "host/tunnel/packaging.h"

#include <gtest/gtest.h>

#include "host/platform/bundle_layout.h"
#include "host/platform/install_tree_bundle.h"
#include "host/core/provider_contract.h"
#include "tests/support/temp_dir.h"

namespace brem::testing {
namespace {

namespace layout = bundle_layout;
namespace contract = provider_contract;

// Passing another extension point makes an app extension that is not a tunnel provider.
ValueMap appExtensionInfo(const std::string& identifier, const char* point = contract::kPacketTunnelExtensionPoint) {
  return ValueMap{{layout::kBundleIdentifierKey, identifier},
                  {contract::kAppExtensionInfoKey, ValueMap{{contract::kExtensionPointIdentifierKey, point}}}};
}

ValueMap systemExtensionInfo(const std::string& identifier) {
  return ValueMap{{layout::kBundleIdentifierKey, identifier},
                  {contract::kSystemExtensionInfoKey,
                   ValueMap{{contract::kProviderClassesKey,
                             ValueMap{{contract::kPacketTunnelExtensionPoint, "PacketTunnelProvider"}}}}}};
}

// An install tree on disk with the given provider bundles and entitlement value.
struct InstallTree {
  // The two providers get different identifiers so that a test can tell which one was picked.
  // Without an entitlement no manifest is written at all, which is a different case from a
  // manifest holding a value of the wrong type.
  InstallTree(bool appex, bool systemExtension, std::optional<Value> entitlement) {
    root = temp.path() / "BREM VPN.app";
    layout::writeInfoManifest(root, ValueMap{{layout::kBundleIdentifierKey, "com.halvex.zoriver.macos"}});
    if (appex) {
      layout::writeInfoManifest(root / layout::kPlugInsDirectory / "BREMPacketTunnel.appex",
                                appExtensionInfo("com.halvex.zoriver.macos.appex-provider"));
    }
    if (systemExtension) {
      // The suffix is in mixed case on purpose of the lookup: the cases below still expect this
      // folder to count as a system extension.
      layout::writeInfoManifest(root / layout::kSystemExtensionsDirectory / "BREMPacketTunnel.SystemExtension",
                                systemExtensionInfo("com.halvex.zoriver.macos.network-extension"));
    }
    if (entitlement) layout::writeEntitlementsManifest(root, ValueMap{{kNetworkExtensionEntitlement, *entitlement}});
  }
  TempDir temp;
  std::filesystem::path root;
};

TEST(Packaging, PreflightForBundleShapes) {
  const Value appexList = ValueList{"packet-tunnel-provider"};
  const Value systemList = ValueList{"packet-tunnel-provider-systemextension"};
  struct Case {
    const char* name;
    bool appex;
    bool systemExtension;
    std::optional<Value> entitlement;
    const char* packagingMode;
    const char* entitlementMode;
    const char* error;  // nullptr: none
  };
  // A packaged system extension sets the packaging mode even beside an app extension; otherwise
  // the mode is appex, also when nothing is packaged. The error then depends on the signature:
  // with only an app extension on disk and a system-extension entitlement, the mode is appex and
  // the error says the system extension is not packaged. An entitlement may be a list or a single
  // string; a number reads as unknown.
  const Case cases[] = {
      {"both packaged, system-extension signature", true, true, systemList, "systemextension",
       "packet-tunnel-provider-systemextension", nullptr},
      {"app extension build", true, false, appexList, "appex", "packet-tunnel-provider", nullptr},
      {"entitlement as a single string", true, false, Value("packet-tunnel-provider"), "appex",
       "packet-tunnel-provider", nullptr},
      {"nothing packaged", false, false, systemList, "appex", "packet-tunnel-provider-systemextension",
       kPreflightMissingProvider},
      {"signed for system extension, only appex", true, false, systemList, "appex",
       "packet-tunnel-provider-systemextension", kPreflightSystemExtensionNotPackaged},
      {"signed for appex, only system extension", false, true, appexList, "systemextension",
       "packet-tunnel-provider", kPreflightAppExtensionNotPackaged},
      {"no entitlements manifest", true, false, std::nullopt, "appex", "unknown", kPreflightUnknownEntitlement},
      {"entitlement of another type", true, false, Value(7), "appex", "unknown", kPreflightUnknownEntitlement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree(c.appex, c.systemExtension, c.entitlement);
    InstallTreeBundle bundle(tree.root);
    ManifestEntitlements entitlements(tree.root);
    Packaging packaging(bundle, entitlements);
    PreflightSnapshot snapshot = packaging.preflightSnapshot();
    EXPECT_EQ(snapshot.packagingMode, c.packagingMode);
    EXPECT_EQ(snapshot.entitlementMode, c.entitlementMode);
    // A null pointer must become an empty optional here, since a std::string cannot be built from
    // one.
    EXPECT_EQ(snapshot.preflightError, c.error ? std::optional<std::string>(c.error) : std::nullopt);
  }
}

// The system extension is on disk but the signature is for an app extension, so the mode is
// refused, while modeSignature still shows both halves, packaging first.
TEST(Packaging, SystemExtensionModeNeedsBothPackagingAndSignature) {
  InstallTree tree(false, true, Value(ValueList{"packet-tunnel-provider"}));
  InstallTreeBundle bundle(tree.root);
  ManifestEntitlements entitlements(tree.root);
  Packaging packaging(bundle, entitlements);
  PreflightSnapshot snapshot = packaging.preflightSnapshot();
  EXPECT_FALSE(snapshot.isSystemExtensionMode());
  EXPECT_EQ(snapshot.modeSignature(), "systemextension|packet-tunnel-provider");
}

TEST(Packaging, EntitlementModeIsReadOnce) {
  InstallTree tree(true, false, Value(ValueList{"packet-tunnel-provider"}));
  InstallTreeBundle bundle(tree.root);
  ManifestEntitlements entitlements(tree.root);
  Packaging packaging(bundle, entitlements);
  EXPECT_EQ(packaging.readNetworkExtensionEntitlementMode(), "packet-tunnel-provider");
  // The first read has to come before this removal: the same Packaging object then answers from
  // what it kept, not from the disk.
  std::filesystem::remove(tree.root / layout::kEntitlementsManifest);
  EXPECT_EQ(packaging.readNetworkExtensionEntitlementMode(), "packet-tunnel-provider");
}

TEST(Packaging, ProviderIdentifier) {
  {
    InstallTree tree(true, true, std::nullopt);
    InstallTreeBundle bundle(tree.root);
    ManifestEntitlements entitlements(tree.root);
    Packaging packaging(bundle, entitlements);
    // The plug-ins folder is searched first.
    EXPECT_EQ(packaging.providerBundleIdentifier(), "com.halvex.zoriver.macos.appex-provider");
  }
  {
    // Neither extension added here counts as the embedded provider: one has a foreign extension
    // point, the other a name starting with a dot.
    InstallTree tree(false, false, std::nullopt);
    layout::writeInfoManifest(tree.root / layout::kPlugInsDirectory / "Share.appex",
                              appExtensionInfo("com.halvex.zoriver.macos.share", "com.apple.share-services"));
    layout::writeInfoManifest(tree.root / layout::kPlugInsDirectory / ".Hidden.appex",
                              appExtensionInfo("com.halvex.zoriver.macos.hidden"));
    InstallTreeBundle bundle(tree.root);
    ManifestEntitlements entitlements(tree.root);
    Packaging packaging(bundle, entitlements);
    EXPECT_EQ(packaging.embeddedProviderBundleIdentifier(), std::nullopt);
    // With no embedded provider the identifier is derived from the app's own, by adding
    // .network-extension to it.
    EXPECT_EQ(packaging.providerBundleIdentifier(), "com.halvex.zoriver.macos.network-extension");
    // The listing goes by suffix and not by extension point, so the share extension is in it,
    // while the dot-named folder is left out.
    EXPECT_EQ(packaging.providerBundleURLs("appex").size(), 1u);
  }
  {
    TempDir empty;
    InstallTreeBundle bundle(empty.path());
    ManifestEntitlements entitlements(empty.path());
    Packaging packaging(bundle, entitlements);
    // This folder has no info manifest, so there is no app identifier to derive a fallback from.
    EXPECT_EQ(packaging.providerBundleIdentifier(), std::nullopt);
  }
}

// The result is the .app folder above the executable, and nothing when no parent folder is one, as
// in a build tree.
TEST(BundleLayout, ExecutableInsideTheInstallTree) {
  EXPECT_EQ(bundle_layout::bundleContainingExecutable("/opt/brem-vpn/BREM VPN.app/Contents/bin/brem-vpn"),
            std::filesystem::path("/opt/brem-vpn/BREM VPN.app"));
  EXPECT_EQ(bundle_layout::bundleContainingExecutable("/work/build/host/brem-vpn"), std::nullopt);
}

}  // namespace
}  // namespace brem::testing
