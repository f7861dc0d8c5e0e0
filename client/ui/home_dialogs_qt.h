#pragma once
// QtHomeDialogs: the home screen's dialogs as real windows. Each dialog is a child of the
// anchor's window and opens window-modal without a nested event loop: the ask's Task completes
// once the dialog has closed (resumed through `loop`, the GUI thread's, like any Completer), and
// closing it any other way (Escape, the window's close button, the window going away) counts as
// the cautious answer.
// The notice is a brief toast at the bottom of the anchor.
//
// The object may go before a dialog it opened closes; the dialog still completes its ask.
// GUI thread only.

#include <QPointer>
#include <QWidget>

#include "client/app/home_dialogs.h"
#include "client/ui/theme.h"

class QDialog;

namespace brem::ui {

inline constexpr int kNoticeMilliseconds = 4000;

class QtHomeDialogs final : public HomeDialogs {
 public:
  QtHomeDialogs(EventLoop& loop, QWidget* anchor);
  ~QtHomeDialogs() override;

  void setAnchor(QWidget* anchor);
  void applyTheme(const BremTheme& theme);

  Task<SubscriptionPromptAction> askSubscriptionRequired() override;
  Task<DeleteAccountChoice> confirmDeleteAccount() override;
  void showNotice(std::string text) override;
  Task<UpdateCenterChoice> showUpdateCenter(UpdateCenterContent content, std::function<std::string()> onDownload) override;

  // The dialog or toast shown now, for tests and screenshots.
  [[nodiscard]] QDialog* openDialog() const { return open_; }
  [[nodiscard]] QWidget* notice() const { return notice_; }

 private:
  EventLoop& loop_;
  QPointer<QWidget> anchor_;
  BremTheme theme_ = BremTheme::darkTheme();
  QPointer<QDialog> open_;
  QPointer<QWidget> notice_;
};

}  // namespace brem::ui
