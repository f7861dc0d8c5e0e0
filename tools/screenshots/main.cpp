// brem-screenshots: pictures of the program's screens for reviewers, drawn offscreen with the
// program's own views over mock time and a scripted service: the splash, the login screen, the
// home screen in its states and both themes, the settings, the update center and the tray
// menu. A tool of the source tree, never installed.
//
// Usage: QT_QPA_PLATFORM=offscreen brem-screenshots DIR   (scripts/screenshots runs it)

#include <QApplication>

#include <iostream>
#include <string>

#include "tools/screenshots/screenshots.h"
#include "tools/screenshots/tray_screenshots.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::cerr << "usage: brem-screenshots DIR\n";
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("brem-vpn");
  QApplication::setApplicationDisplayName("BREM VPN");
  const int screens = brem::ui::renderScreenshots(argv[1]);
  const int tray = brem::renderTrayScreenshots(argv[1]);
  return screens != 0 ? screens : tray;
}
