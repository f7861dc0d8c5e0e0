#pragma once
// Pictures of the tray menu as the tray adapter builds it (blocked by the kill switch,
// reconnecting), each under a strip of panel with the status icon, drawn offscreen so they can
// be reviewed without a desktop tray. Needs a QApplication (the offscreen platform is enough).

#include <filesystem>

namespace brem {

// Writes "tray-blocked.png" and "tray-reconnecting.png" into `directory`. Returns 0 when every
// picture was written, 1 otherwise (the failing path on standard error).
int renderTrayScreenshots(const std::filesystem::path& directory);

}  // namespace brem
