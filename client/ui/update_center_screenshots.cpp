/*
 * Renders the update dialog to PNG files without showing a window: for the dark and the light
 * theme, once with an update on offer and once without, four pictures in all. Each round fills the
 * content, lays out a backdrop and the dialog off screen, grabs both and paints the dialog over
 * the dimmed backdrop. The result is 0 when every picture was written, else 1.
 */
#include <QPainter>
#include <QPixmap>

#include <chrono>
#include <iostream>

#include "client/ui/screenshots.h"
#include "client/ui/update_center_dialog.h"
#include "client/ui/widgets.h"

namespace brem::ui {

int renderUpdateCenterScreenshots(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  bool ok = true;
  // A fixed moment, so the pictures do not change from run to run.
  const WallTimePoint checkedAt{std::chrono::milliseconds(1797318000123)};
  for (const BremTheme& theme : {BremTheme::darkTheme(), BremTheme::lightTheme()}) {
    const std::string suffix = theme.dark ? "-dark.png" : "-light.png";
    for (bool available : {true, false}) {
      UpdateCenterContent content;
      content.updateAvailable = available;
      content.installedVersion = "1.0.1+14";
      content.latestVersion = available ? "1.0.2+20" : "1.0.1+14";
      content.lastCheckedAt = checkedAt;
      content.releaseNotes = "Faster connects on networks that block UDP.\nThe tray shows the region you are on.";
      // Shown over the window it belongs to, as the user sees it.
      GradientScaffold backdrop(new QWidget);
      backdrop.setTheme(theme);
      backdrop.resize(900, 600);
      backdrop.setAttribute(Qt::WA_DontShowOnScreen);
      backdrop.show();
      // Declared after the backdrop, so it is destroyed first; the other way round its parent
      // would delete an object that lives on the stack.
      UpdateCenterDialog dialog(content, [] {}, theme, &backdrop);
      dialog.setAttribute(Qt::WA_DontShowOnScreen);
      dialog.adjustSize();
      dialog.show();
      QPixmap picture = backdrop.grab();
      {
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 110));
        const QPixmap shot = dialog.grab();
        painter.drawPixmap((picture.width() - shot.width()) / 2, (picture.height() - shot.height()) / 2, shot);
      }
      const auto file = directory / ((available ? "update-center" : "update-center-current") + suffix);
      const bool written = picture.save(QString::fromStdString(file.string()), "PNG");
      if (!written) std::cerr << "could not write " << file << "\n";
      // A failed write is remembered while the remaining pictures are still made.
      ok = written && ok;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace brem::ui
