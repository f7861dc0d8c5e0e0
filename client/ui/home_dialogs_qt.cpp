/*
 * Builds the home screen's modal questions and its toast, and turns the way each question closes
 * into a typed answer. An ask builds its dialog in the current theme under the anchor's window,
 * lets openAnswering tie the closing to a future and open it, then waits on that future as a
 * coroutine. The shown dialog and toast are held through guarded pointers, which clear themselves
 * when the widget is deleted. A theme change reaches the next dialog or toast, not one that is
 * already open.
 */
#include "client/ui/home_dialogs_qt.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "client/ui/update_center_dialog.h"
#include "runtime/future.h"

namespace brem::ui {

namespace {

// Opens `dialog` window-modal and answers `cautious` unless `answerOf` maps its result first.
// Whatever closes it — a button, Escape, the window going away — answers exactly once (the
// first answer wins), and the ask resumes through the loop, never inside the signal that closed
// the dialog.
template <typename T, typename Map>
Future<T> openAnswering(EventLoop& loop, QDialog* dialog, T cautious, Map answerOf) {
  Completer<T> answer(loop);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  // A button or Escape emits finished first and deletes the dialog afterwards, so the mapped
  // result is in place before the destroyed handler below offers the cautious one. That second
  // handler matters when the parent window is deleted with the dialog still open.
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [answer, answerOf](int result) { answer.complete(answerOf(result)); });
  // By the time destroyed is emitted the QDialog part of the object is gone, so this lambda
  // captures only the completer and a value and must not touch `dialog`.
  QObject::connect(dialog, &QObject::destroyed, [answer, cautious] { answer.complete(cautious); });
  dialog->open();
  return answer.future();
}

// The anchor may sit deep in a window, so its top-level window becomes the parent. After the
// anchor is deleted the guarded pointer reads null and the dialog opens without a parent.
QWidget* dialogParent(const QPointer<QWidget>& anchor) { return anchor ? anchor->window() : nullptr; }

// Returns the dialog unopened and hands its button row back through `actions`. The row holds only
// a leading stretch, so the buttons a caller adds end up at the right edge in the order they are
// added.
QDialog* makeMessageDialog(const QString& title, const QString& body, const BremTheme& theme, QWidget* parent,
                           QHBoxLayout*& actions) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  styleDialog(dialog, theme);
  dialog->setMinimumWidth(400);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(12);
  auto* heading = new QLabel(title, dialog);
  heading->setFont(themedFont(18, QFont::Bold));
  heading->setObjectName(QStringLiteral("dialog_title"));
  auto* text = new QLabel(body, dialog);
  text->setFont(themedFont(14, QFont::Normal));
  text->setWordWrap(true);
  text->setObjectName(QStringLiteral("dialog_body"));
  for (QLabel* label : {heading, text}) {
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme.text.name(QColor::HexArgb)));
  }
  column->addWidget(heading);
  column->addWidget(text);
  actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addStretch(1);
  column->addSpacing(6);
  column->addLayout(actions);
  return dialog;
}

}  // namespace

QtHomeDialogs::QtHomeDialogs(EventLoop& loop, QWidget* anchor) : loop_(loop), anchor_(anchor) {}

QtHomeDialogs::~QtHomeDialogs() = default;

void QtHomeDialogs::setAnchor(QWidget* anchor) { anchor_ = anchor; }

void QtHomeDialogs::applyTheme(const BremTheme& theme) { theme_ = theme; }

Task<SubscriptionPromptAction> QtHomeDialogs::askSubscriptionRequired() {
  QHBoxLayout* actions = nullptr;
  QDialog* dialog = makeMessageDialog(QString::fromUtf8(dialog_text::kSubscriptionTitle),
                                      QString::fromUtf8(dialog_text::kSubscriptionBody), theme_, dialogParent(anchor_),
                                      actions);
  // QDialog itself uses 0 for rejected and 1 for accepted, so the extra results start at 2. Escape
  // therefore gives 0, which matches neither constant and falls through to notNow.
  constexpr int kCheck = 2;
  constexpr int kSubscribe = 3;
  QPushButton* notNow =
      makeDialogButton(QString::fromUtf8(dialog_text::kSubscriptionNotNow), DialogButtonStyle::text, theme_, dialog);
  QPushButton* check =
      makeDialogButton(QString::fromUtf8(dialog_text::kSubscriptionCheck), DialogButtonStyle::outlined, theme_, dialog);
  QPushButton* subscribe = makeDialogButton(QString::fromUtf8(dialog_text::kSubscriptionSubscribe),
                                            DialogButtonStyle::filled, theme_, dialog);
  QObject::connect(notNow, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(check, &QPushButton::clicked, dialog, [dialog] { dialog->done(kCheck); });
  QObject::connect(subscribe, &QPushButton::clicked, dialog, [dialog] { dialog->done(kSubscribe); });
  for (QPushButton* button : {notNow, check, subscribe}) actions->addWidget(button);
  subscribe->setDefault(true);
  Future<SubscriptionPromptAction> answer =
      openAnswering(loop_, dialog, SubscriptionPromptAction::notNow, [](int result) {
        if (result == kCheck) return SubscriptionPromptAction::check;
        if (result == kSubscribe) return SubscriptionPromptAction::subscribe;
        return SubscriptionPromptAction::notNow;
      });
  open_ = dialog;
  // Nothing after this wait reads a member, which is what lets the ask finish after this object is
  // gone. Keep it so when adding steps here.
  co_return co_await answer;
}

Task<DeleteAccountChoice> QtHomeDialogs::confirmDeleteAccount() {
  QHBoxLayout* actions = nullptr;
  QDialog* dialog = makeMessageDialog(QString::fromUtf8(dialog_text::kDeleteTitle),
                                      QString::fromUtf8(dialog_text::kDeleteBody), theme_, dialogParent(anchor_), actions);
  QPushButton* cancel =
      makeDialogButton(QString::fromUtf8(dialog_text::kDeleteCancel), DialogButtonStyle::text, theme_, dialog);
  QPushButton* confirm =
      makeDialogButton(QString::fromUtf8(dialog_text::kDeleteConfirm), DialogButtonStyle::danger, theme_, dialog);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  actions->addWidget(cancel);
  actions->addWidget(confirm);
  // Enter must not delete an account: the safe button is the default.
  cancel->setDefault(true);
  Future<DeleteAccountChoice> answer = openAnswering(loop_, dialog, DeleteAccountChoice::cancel, [](int result) {
    return result == QDialog::Accepted ? DeleteAccountChoice::confirmDelete : DeleteAccountChoice::cancel;
  });
  open_ = dialog;
  co_return co_await answer;
}

Task<UpdateCenterChoice> QtHomeDialogs::showUpdateCenter(UpdateCenterContent content,
                                                         std::function<std::string()> onDownload) {
  auto* dialog = new UpdateCenterDialog(content, std::move(onDownload), theme_, dialogParent(anchor_));
  Future<UpdateCenterChoice> answer = openAnswering(loop_, dialog, UpdateCenterChoice::close, [](int result) {
    return result == UpdateCenterDialog::kCheckAgain ? UpdateCenterChoice::checkAgain : UpdateCenterChoice::close;
  });
  open_ = dialog;
  co_return co_await answer;
}

void QtHomeDialogs::showNotice(std::string text) {
  if (!anchor_) return;
  // A new notice replaces the old one at once instead of stacking. The old toast's timer is bound
  // to the toast as its receiver, so it dies with it and cannot hit the new one.
  if (notice_) notice_->deleteLater();
  auto* toast = new QLabel(QString::fromStdString(text), anchor_);
  toast->setObjectName(QStringLiteral("notice"));
  toast->setTextFormat(Qt::PlainText);
  toast->setWordWrap(true);
  toast->setFont(themedFont(13, QFont::DemiBold));
  toast->setAlignment(Qt::AlignCenter);
  const QColor fill = theme_.dark ? QColor::fromRgba(0xF02A2F3A) : QColor::fromRgba(0xF0303540);
  toast->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 12px; padding: 10px 16px; }")
                           .arg(fill.name(QColor::HexArgb)));
  const int width = std::min(anchor_->width() - 40, 520);
  // The width is the anchor's less 40, held between 200 and 520: an anchor of 800 gives 520, one
  // of 400 gives 360, and one of 220 gives 200, not 180. It must be fixed before adjustSize, which
  // works out the height of the wrapped text from it.
  toast->setFixedWidth(std::max(width, 200));
  toast->adjustSize();
  toast->move((anchor_->width() - toast->width()) / 2, anchor_->height() - toast->height() - 24);
  toast->show();
  toast->raise();
  QTimer::singleShot(kNoticeMilliseconds, toast, &QObject::deleteLater);
  notice_ = toast;
}

}  // namespace brem::ui
