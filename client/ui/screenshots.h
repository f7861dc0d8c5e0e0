#pragma once
// Renders the splash and the login screen (idle, waiting, error) in both themes to PNG files,
// with the real views over a client that lives in memory on mock time: nothing is stored and
// no network is used. Needs a QApplication (the offscreen platform is enough).

#include <filesystem>

namespace brem::ui {

// Returns 0 when every picture was written, 1 otherwise (the failing path on standard error).
int renderScreenshots(const std::filesystem::path& directory);

// The update center (an update published, and up to date) in both themes; part of the above.
int renderUpdateCenterScreenshots(const std::filesystem::path& directory);

}  // namespace brem::ui
