#pragma once
// UpdateCenterDialog: "Notifications" — the installed and the latest version, when the last
// check succeeded, the release notes, and the actions "Check again" and "Download update" (or
// "Close"). It closes with kCheckAgain or kClose; "Download update" runs `onDownload` and stays
// open, showing (and announcing) the failure it answers. Built once from an UpdateCenterContent: a new check reopens a new dialog.

#include <QDialog>

#include <functional>

#include "client/app/home_dialogs.h"
#include "client/ui/theme.h"

class QLabel;
class QPushButton;

namespace brem::ui {

inline constexpr QRgb kUpdateBellColor = 0xFFF18B3B;

// "Last checked" as local year-month-day and hours:minutes:seconds with milliseconds.
[[nodiscard]] QString formatCheckTime(WallTimePoint when);

class UpdateCenterDialog final : public QDialog {
 public:
  enum Result { kClose = 0, kCheckAgain = 2 };

  UpdateCenterDialog(const UpdateCenterContent& content, std::function<std::string()> onDownload, const BremTheme& theme,
                     QWidget* parent);

  [[nodiscard]] QLabel* headline() const { return headline_; }
  [[nodiscard]] QLabel* installedLine() const { return installed_; }
  [[nodiscard]] QLabel* lastCheckedLine() const { return lastChecked_; }
  [[nodiscard]] QLabel* notesLine() const { return notes_; }
  [[nodiscard]] QPushButton* checkAgainButton() const { return checkAgain_; }
  // "Download update" or "Close".
  [[nodiscard]] QPushButton* secondButton() const { return second_; }
  // Why "Download update" did nothing; hidden until it fails.
  [[nodiscard]] QLabel* failureLine() const { return failure_; }

 private:
  QLabel* headline_ = nullptr;
  QLabel* installed_ = nullptr;
  QLabel* lastChecked_ = nullptr;
  QLabel* notes_ = nullptr;
  QLabel* failure_ = nullptr;
  QPushButton* checkAgain_ = nullptr;
  QPushButton* second_ = nullptr;
};

// The dialogs' shared look: a card-coloured window, the theme's text, pill buttons.
enum class DialogButtonStyle { text, outlined, filled, danger };
[[nodiscard]] QPushButton* makeDialogButton(const QString& label, DialogButtonStyle style, const BremTheme& theme,
                                           QWidget* parent);
void styleDialog(QDialog* dialog, const BremTheme& theme);

}  // namespace brem::ui
