#pragma once
// Update checks: the home screen reads a small manifest from the product's web site at start,
// every three hours and on demand, and tells the user when a newer version is published.
// Installing is left to the user: the update center only opens the download page.
//
// The manifest is a JSON object at the web base URL followed by kUpdateManifestPath, with the
// text keys "latestVersion", "downloadUrl" and "notes" (others are ignored). It is the Linux
// build's own manifest, so a release for another desktop never shows up here.
//
// Checks never overlap: one asked for while another runs returns at once and leaves the state
// as it is. A silent check never shows a failure; a failed check keeps the previous result.
// Free coroutines over the context (home_context.h explains their lifetime).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/home_context.h"
#include "runtime/json.h"

namespace brem {

inline constexpr const char* kUpdateManifestPath = "/app-updates/linux.json";
inline constexpr Duration kUpdateCheckInterval = std::chrono::seconds(10800);
inline constexpr Duration kUpdateCheckTimeout = std::chrono::seconds(8);
inline constexpr const char* kUnknownInstalledVersion = "0.0.0+0";

namespace update_text {
inline constexpr const char* kCheckFailedPrefix = "Update check failed: ";
inline constexpr const char* kInvalidManifest = "Invalid update manifest.";
inline constexpr const char* kServiceReturnedPrefix = "Update service returned ";
}  // namespace update_text

// A version text "major.minor.patch+build", read leniently: every non-digit inside a number is
// dropped ("v1.2.3-beta+7" is 1, 2, 3 with build 7), at least three numbers, build 0 when absent.
struct ParsedVersion {
  std::int64_t build = 0;
  std::vector<std::int64_t> numbers;
};
[[nodiscard]] ParsedVersion parseVersion(std::string_view text);
// Negative when `a` is older, 0 when equal, positive when newer. Every number counts (a fourth
// one too); the build decides only between equal numbers.
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b);

struct UpdateManifest {
  std::string latestVersion;  // trimmed; "" means no update
  std::string downloadUrl;    // trimmed; the download page when absent, empty or not http(s)
  std::string notes;          // trimmed
};
// Fails with StateError kInvalidManifest when `manifest` is not an object. Non-text values are
// read as their JSON text (a number 2 reads "2").
[[nodiscard]] UpdateManifest readUpdateManifest(const Json& manifest, const std::string& webBaseUrl);

// The running version: the build setting, "0.0.0+0" when it is empty.
[[nodiscard]] std::string installedVersionOf(const BuildSettings& settings);

enum class UpdateCheckMode { silent, showFailure };

// One check (see the top of this file). Never fails.
Task<void> checkForUpdates(HomeContext& home, UpdateCheckMode mode);
// Reads the installed version, checks, then checks again every kUpdateCheckInterval; runs until
// its scope ends.
Task<void> initUpdateChecks(HomeContext& home);
// A silent check (returns at once while another runs), then the update center built from the
// state as it is then. "Check again" runs a check that shows its failure and reopens the
// center; "Download update" opens the download page and leaves the center open (saying so in the center
// when the browser could not be started).
Task<void> openUpdateCenter(HomeContext& home);

}  // namespace brem
