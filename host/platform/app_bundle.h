#pragma once
// AppBundle: the running application's bundle — where it is installed, its identifier, and
// the provider bundles packaged inside it (bundle_layout.h on Linux).
//
// Nothing here fails loudly: a folder that cannot be listed and a bundle that cannot be opened
// read as nothing. Threading: any thread; implementations keep no mutable state.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/value.h"

namespace brem {

struct BundleInfo {
  std::optional<std::string> bundleIdentifier;
  // The bundle's manifest (Info.plist's role); nothing when it has none.
  std::optional<ValueMap> infoDictionary;
};

class AppBundle {
 public:
  virtual ~AppBundle() = default;

  // The application bundle's own folder.
  [[nodiscard]] virtual std::filesystem::path bundlePath() const = 0;
  [[nodiscard]] virtual std::optional<std::string> bundleIdentifier() const = 0;
  // The non-hidden entries of `directory` (relative to the bundle, e.g. "Contents/PlugIns") as
  // full paths, sorted by name; nothing when it cannot be listed.
  [[nodiscard]] virtual std::optional<std::vector<std::filesystem::path>> contentsOfDirectory(
      const std::filesystem::path& directory) const = 0;
  // Opens the bundle at `path` (a full path from contentsOfDirectory); nothing when it is not
  // a bundle.
  [[nodiscard]] virtual std::optional<BundleInfo> openBundle(const std::filesystem::path& path) const = 0;
  // Where the platform packages its provider outside the bundle, what to tell the user when it
  // is missing; nothing means the packaging's own message.
  [[nodiscard]] virtual std::optional<std::string> missingProviderMessage() const { return std::nullopt; }
};

}  // namespace brem
