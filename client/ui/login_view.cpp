/*
 * Builds the sign-in screen once, then keeps it in step with the controller's state. The
 * constructor lays out the widgets, subscribes to the controller, starts it and draws the first
 * state. After that, clicks on the two lower buttons go to the controller, and its notifications
 * come back through render(), where the state is read. setTheme() hands the colours to the
 * children and also ends in render(), because the theme button's glyph and tip depend on the
 * theme. blockButtons() acts on changes of the busy flag only, so that it can carry the keyboard
 * focus across the time the buttons are disabled.
 */
#include "client/ui/login_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace brem::ui {

namespace {

constexpr int kPanelMaxWidth = 560;
constexpr int kPanelMargin = 22;
constexpr int kOuterMargin = 20;
constexpr int kButtonHeight = 48;
constexpr int kRowGap = 12;

// The tinted box around the waiting text: primary at 14 % fill, 34 % border, radius 12.
class TintedBox final : public QWidget {
 public:
  explicit TintedBox(QWidget* parent = nullptr) : QWidget(parent) {}
  void setTheme(const BremTheme& theme) {
    theme_ = theme;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(op(theme_.primary, 0.34), 1));
    painter.setBrush(op(theme_.primary, 0.14));
    // A pen is centred on its path, so the half-pixel inset keeps the 1-wide line inside the
    // widget: a 100 × 40 box is traced from (0.5, 0.5) to (99.5, 39.5). Without it the outer half
    // of the border would be clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

LoginView::LoginView(std::unique_ptr<LoginController> controller, std::function<void()> toggleTheme,
                     QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
  setObjectName("login_view");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kOuterMargin, kOuterMargin, kOuterMargin, kOuterMargin);
  outer->addStretch(1);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  panel_ = new Panel(kPanelMargin, this);
  // The panel widens with the text, as the window does, so a larger font does not wrap more.
  panel_->setMaximumWidth(scaledSize(kPanelMaxWidth));
  panel_->setMinimumWidth(scaledSize(420));
  panel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  // At 100 against 1 on each side the panel takes nearly all the width until it meets its maximum;
  // the rest then goes to the two side stretches, which centre it.
  row->addWidget(panel_, 100);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  // The cast is not checked at run time, so it relies on Panel installing a QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(panel_->layout());
  auto* header = new QHBoxLayout();
  header->setSpacing(0);
  header->addWidget(new LogoWidget(LogoKind::standard, 34, panel_));
  header->addSpacing(10);
  header->addStretch(1);
  themeButton_ = new TonalIconButton(Glyph::lightMode, panel_);
  QObject::connect(themeButton_, &QAbstractButton::clicked, this, [toggleTheme] { toggleTheme(); });
  header->addWidget(themeButton_);
  column->addLayout(header);
  column->addSpacing(16);

  title_ = new QLabel(login_text::kTitle, panel_);
  title_->setFont(themedFont(22, QFont::ExtraBold));
  title_->setAccessibleName(login_text::kTitle);
  column->addWidget(title_);
  column->addSpacing(8);

  introduction_ = new QLabel(login_text::kIntroduction, panel_);
  introduction_->setWordWrap(true);
  introduction_->setFont(themedFont(14, QFont::Normal));
  column->addWidget(introduction_);
  column->addSpacing(kRowGap + 4);

  auto* box = new TintedBox(panel_);
  auto* boxLayout = new QHBoxLayout(box);
  boxLayout->setContentsMargins(12, 10, 12, 10);
  waitingText_ = new QLabel(login_text::kWaiting, box);
  waitingText_->setWordWrap(true);
  waitingText_->setFont(themedFont(13, QFont::DemiBold));
  boxLayout->addWidget(waitingText_);
  // Held as a plain QWidget because TintedBox is local to this file; setTheme() casts it back, so
  // no other kind of widget may be stored here.
  waitingBox_ = box;
  waitingBox_->setAccessibleName(login_text::kWaiting);
  column->addWidget(waitingBox_);
  column->addSpacing(kRowGap);

  message_ = new QLabel(panel_);
  message_->setWordWrap(true);
  message_->setFont(themedFont(12, QFont::DemiBold));
  message_->setObjectName("message_line");
  setTextColor(message_, theme_.errorText);
  column->addWidget(message_);
  column->addSpacing(kRowGap);

  loginButton_ = new BremButton(login_text::kLogin, BremButton::Kind::primary, Glyph::login, panel_);
  loginButton_->setFixedHeight(scaledSize(kButtonHeight));
  QObject::connect(loginButton_, &QAbstractButton::clicked, this, [this] { controller_->onLoginPressed(); });
  column->addWidget(loginButton_);
  column->addSpacing(kRowGap);

  resetButton_ = new BremButton(login_text::kResetProfile, BremButton::Kind::secondary, Glyph::wifiOff, panel_);
  resetButton_->setFixedHeight(scaledSize(kButtonHeight));
  QObject::connect(resetButton_, &QAbstractButton::clicked, this, [this] { controller_->onResetPressed(); });
  column->addWidget(resetButton_);

  setTabOrder(themeButton_, loginButton_);
  setTabOrder(loginButton_, resetButton_);

  // Subscribing before start() lets a change made during start() reach render(), and the call
  // after it draws the state even if nothing was notified. The widgets must all exist by now,
  // since render() uses them without null checks.
  listener_ = controller_->addListener([this] { render(); });
  controller_->start();
  render();
}

LoginView::~LoginView() {
  // The listener captures this, so it is removed while controller_ still exists; the members are
  // destroyed only after this body.
  controller_->removeListener(listener_);
}

void LoginView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Focus given before the view sits in its window is lost on the way in; a keyboard user
  // starts on the screen's one action.
  QWidget* focused = QApplication::focusWidget();
  // Focus already inside this view is left alone, so showing it again does not pull the user off
  // the button they were on.
  if (!focused || !isAncestorOf(focused)) loginButton_->setFocus(Qt::OtherFocusReason);
}

void LoginView::setTheme(const BremTheme& theme) {
  theme_ = theme;
  panel_->setTheme(theme);
  themeButton_->setTheme(theme);
  loginButton_->setTheme(theme);
  resetButton_->setTheme(theme);
  static_cast<TintedBox*>(waitingBox_)->setTheme(theme);
  setTextColor(title_, theme.text);
  setTextColor(introduction_, theme.mutedText);
  setTextColor(waitingText_, theme.text);
  setTextColor(message_, theme.errorText);
  render();
}

void LoginView::render() {
  const LoginViewState& state = controller_->state();
  // Tip and glyph name the theme a click leads to, not the current one: in the dark theme the
  // button shows the light glyph.
  const char* tip = theme_.dark ? login_text::kSwitchToLight : login_text::kSwitchToDark;
  themeButton_->setGlyph(theme_.dark ? Glyph::lightMode : Glyph::darkMode);
  themeButton_->setToolTip(tip);
  themeButton_->setAccessibleName(tip);
  waitingBox_->setVisible(state.waitingForPortal);
  message_->setVisible(state.error.has_value());
  // Without an error the text is emptied as well as hidden, so no old message lingers in the
  // accessible name.
  const QString message = QString::fromStdString(state.error.value_or(""));
  message_->setText(message);
  message_->setAccessibleName(message);
  blockButtons(state.busy);
}

void LoginView::blockButtons(bool busy) {
  // A repeated render() while busy must stop here: recording the focus again would find it already
  // moved and forget which button to restore.
  if (busy == blocked_) return;
  blocked_ = busy;
  if (busy) {
    // The focus has to be read before setBlocked() below can move it. Clearing first means that a
    // busy spell begun with the focus elsewhere restores nothing.
    focusBeforeBusy_ = nullptr;
    if (loginButton_->hasFocus()) focusBeforeBusy_ = loginButton_;
    if (resetButton_->hasFocus()) focusBeforeBusy_ = resetButton_;
  }
  loginButton_->setBlocked(busy);
  resetButton_->setBlocked(busy);
  if (busy) {
    focusMovedTo_ = QApplication::focusWidget();
    return;
  }
  // Only where disabling put it: a focus the user moved meanwhile stays where they put it.
  if (focusBeforeBusy_ && QApplication::focusWidget() == focusMovedTo_.data()) {
    // Both buttons are unblocked by this point, which matters because setFocus() does nothing on a
    // disabled widget.
    focusBeforeBusy_->setFocus(Qt::OtherFocusReason);
  }
  focusBeforeBusy_ = nullptr;
  focusMovedTo_ = nullptr;
}

}  // namespace brem::ui
