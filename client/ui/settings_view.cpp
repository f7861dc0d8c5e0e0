/*
 * Builds a column of settings panels once, then redraws it from the home controller's state.
 * build() records labels, panels and switches in lists, which applyTheme() walks to recolour them.
 * Clicks and switch requests go to the controller, mostly as tasks started by run(), and their
 * outcome comes back when the controller notifies and render() reads the state. The language
 * choice goes to the callback given to setLanguage() instead. build() has to run before the
 * others, since they use its widgets without null checks.
 */
#include "client/ui/settings_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <map>

#include "client/app/language.h"
#include "client/ui/toggle_switch.h"
#include "client/ui/widgets.h"

namespace brem::ui {

namespace settings_text {
constexpr const char* kSubscribeToUnlock = "Subscribe to unlock.";
constexpr const char* kKillSwitchSubtitle = "Block traffic when disconnected.";
constexpr const char* kAutoConnectSubtitle = "Connect at startup.";
constexpr const char* kTcpSubtitle = "Fallback for networks that block UDP. Runs WireGuard over TCP 443.";
// This desktop's words: the tray icon and the taskbar entry, the desktop session.
constexpr const char* kMenuBarTitle = "Show in tray";
constexpr const char* kMenuBarSubtitle = "Show a BREM VPN icon in the system tray for quick connect.";
constexpr const char* kDockTitle = "Show in taskbar";
constexpr const char* kDockSubtitle = "Keep BREM VPN visible in the taskbar.";
constexpr const char* kLaunchSubtitle = "Start BREM VPN automatically when you sign in to your desktop session.";
constexpr const char* kNoTray =
    "This desktop shows no tray, so BREM VPN keeps its taskbar entry whatever the switch above says.";
}  // namespace settings_text

namespace {

constexpr int kPanelMargin = 18;
constexpr int kPanelGap = 14;

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, const QString& text, int size, QFont::Weight weight) {
  auto* label = new QLabel(text, parent);
  label->setFont(themedFont(size, weight));
  return label;
}

// The header's back arrow: a 34 × 34 round button tinted with the primary colour.
class BackButton final : public QAbstractButton {
 public:
  explicit BackButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(34, 34);
    setCursor(Qt::PointingHandCursor);
    // Lets the button take the focus from Tab as well as from a click; paintEvent() then draws a
    // ring for it.
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QStringLiteral("Back"));
    // The arrow is painted, not text, so a screen reader needs this name.
    setAccessibleName(QStringLiteral("Back"));
  }
  void setTheme(const BremTheme& theme) {
    theme_ = theme;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Disabled, the button keeps its shape but fades to 45 %: the fill goes from 0.16 to 0.072 and
    // the arrow from 1.0 to 0.45.
    const double dim = isEnabled() ? 1.0 : 0.45;
    painter.setPen(hasFocus() ? QPen(op(theme_.primary, 0.9), 2) : QPen(Qt::NoPen));
    painter.setBrush(op(theme_.primary, 0.16 * dim));
    // The inset of 1 makes room for half of the 2-wide focus ring: in the 34 × 34 button the path
    // runs from 1 to 33, and the ring just reaches the edges.
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    QPen pen(op(theme_.text, dim), 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // The arrow is laid out around the centre, (17, 17) here. Its shaft runs from x 10 to x 24,
    // and the two strokes of the head leave (10, 17) for (16, 11) and (16, 23).
    const QPointF c = QRectF(rect()).center();
    painter.drawLine(c + QPointF(-7, 0), c + QPointF(7, 0));
    painter.drawLine(c + QPointF(-7, 0), c + QPointF(-1, -6));
    painter.drawLine(c + QPointF(-7, 0), c + QPointF(-1, 6));
  }

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

}  // namespace

SettingsView::SettingsView(HomeController& controller, QWidget* parent) : QWidget(parent), controller_(controller) {
  // The order counts: the listener's render() and applyTheme() both need the widgets made here.
  // The last two calls give the view its colours and first content without waiting for a
  // notification.
  build();
  listener_ = controller_.addListener([this] { render(); });
  applyTheme(theme_);
  render();
}

// The controller is only referenced, so it must outlive the view, and it must not keep a callback
// that captures a deleted one.
SettingsView::~SettingsView() { controller_.removeListener(listener_); }

// Starts the task on the controller's own loop and hands nothing back, so click handlers cannot
// see a result; they rely on the state and render() for that.
void SettingsView::run(Task<void> task) { brem::spawn(controller_.loop(), std::move(task)); }

// The parent must already have a layout, because the panel is appended to it; the order of calls
// is thus the order on screen. Entering the heading and the panel in the lists is what makes
// applyTheme() reach them.
Panel* SettingsView::addPanel(QWidget* parent, const QString& title) {
  auto* panel = new Panel(kPanelMargin, parent);
  panel->layout()->setSpacing(12);
  QLabel* heading = makeLabel(panel, title, 16, QFont::DemiBold);
  strongLabels_.push_back(heading);
  panel->layout()->addWidget(heading);
  panels_.push_back(panel);
  parent->layout()->addWidget(panel);
  return panel;
}

// Puts the title over the subtitle at the left and the switch at the right, and registers all
// three for applyTheme(). The caller still has to set the switch's requested callback.
ToggleSwitch* SettingsView::addSwitchRow(Panel* panel, const QString& title, const QString& subtitle) {
  auto* row = new QWidget(panel);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QLabel* titleLabel = makeLabel(row, title, 14, QFont::DemiBold);
  QLabel* subtitleLabel = makeLabel(row, subtitle, 12, QFont::Normal);
  subtitleLabel->setWordWrap(true);
  texts->addWidget(titleLabel);
  texts->addWidget(subtitleLabel);
  // The texts take the spare width, so the switch stays at the right edge and a long subtitle
  // wraps.
  layout->addLayout(texts, 1);
  auto* toggle = new ToggleSwitch(row);
  toggle->setAccessibleName(title);
  layout->addWidget(toggle, 0, Qt::AlignVCenter);
  panel->layout()->addWidget(row);
  strongLabels_.push_back(titleLabel);
  mutedLabels_.push_back(subtitleLabel);
  // Lets render() find the text beneath a VPN switch and replace it while the switch is locked.
  subtitles_[toggle] = subtitleLabel;
  switches_.push_back(toggle);
  return toggle;
}

// The colours are the reverse of a switch row: the title is muted and the value strong. The value
// label is returned empty, for render() to fill.
QLabel* SettingsView::addValueRow(Panel* panel, const QString& title) {
  auto* row = new QWidget(panel);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* titleLabel = makeLabel(row, title, 14, QFont::Normal);
  QLabel* value = makeLabel(row, QString(), 14, QFont::DemiBold);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(titleLabel);
  layout->addWidget(value, 1);
  panel->layout()->addWidget(row);
  mutedLabels_.push_back(titleLabel);
  strongLabels_.push_back(value);
  return value;
}

void SettingsView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // Above the scroll area: a failure of a button at the bottom, or of a switch the person just
  // scrolled to, must not land out of sight.
  auto* messageStrip = new QWidget(this);
  auto* messageRow = new QVBoxLayout(messageStrip);
  // The right margin also covers the scroll bar, so the line lines up with the panels.
  messageRow->setContentsMargins(20, 12, 28, 0);
  messagePanel_ = new Panel(14, messageStrip);
  messagePanel_->setObjectName(QStringLiteral("message_panel"));
  // This panel does not come from addPanel(), as it has no heading and sits outside the column, so
  // it is registered by hand.
  panels_.push_back(messagePanel_);
  message_ = makeLabel(messagePanel_, QString(), 12, QFont::Normal);
  message_->setWordWrap(true);
  // Keeps a message that happens to contain markup from being rendered as rich text: "<b>" appears
  // as typed.
  message_->setTextFormat(Qt::PlainText);
  message_->setObjectName(QStringLiteral("message_line"));
  messagePanel_->layout()->addWidget(message_);
  messageRow->addWidget(messagePanel_);
  outer->addWidget(messageStrip);
  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the width of the viewport, so long texts wrap; that is why the view can do
  // without a horizontal scroll bar.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(kPanelGap);
  scroll->setWidget(content);
  // setWidget() turns the fill on; the window's gradient shows through instead.
  content->setAutoFillBackground(false);

  // Header: back, heading, the signed-in address at the right.
  auto* header = new QWidget(content);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(12);
  auto* back = new BackButton(header);
  back_ = back;
  heading_ = makeLabel(header, QStringLiteral("Settings"), 22, QFont::Bold);
  email_ = makeLabel(header, QString(), 13, QFont::Normal);
  email_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  email_->setTextFormat(Qt::PlainText);
  // The layout disregards the address's own width, so a long one is cut off rather than forcing
  // the header wider.
  email_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  headerRow->addWidget(back_);
  headerRow->addWidget(heading_);
  headerRow->addWidget(email_, 1);
  column->addWidget(header);
  strongLabels_.push_back(heading_);
  mutedLabels_.push_back(email_);
  connect(back_, &QAbstractButton::clicked, this, [this] {
    // Reads the state at the moment of the click, so a press that arrives before render() has
    // disabled the button does nothing.
    if (!controller_.state().busy) controller_.setShowSettings(false);
  });

  Panel* subscription = addPanel(content, QStringLiteral("Subscription"));
  statusValue_ = addValueRow(subscription, QStringLiteral("Status"));
  accessValue_ = addValueRow(subscription, QStringLiteral("Access"));
  subscriptionButton_ = new BremButton(QStringLiteral("Subscribe"), BremButton::Kind::primary, Glyph::none, subscription);
  subscriptionButton_->setMinimumHeight(scaledSize(44));
  subscription->layout()->addWidget(subscriptionButton_);
  connect(subscriptionButton_, &QAbstractButton::clicked, this, [this] {
    // One call serves both wordings of the button: the choice between subscribing and managing is
    // made in the controller, while render() words the button from isEntitled().
    if (!controller_.state().busy) run(controller_.subscribeOrManage());
  });

  Panel* vpn = addPanel(content, QStringLiteral("VPN settings"));
  killSwitch_ = addSwitchRow(vpn, QStringLiteral("Kill switch"), settings_text::kKillSwitchSubtitle);
  autoConnectSwitch_ = addSwitchRow(vpn, QStringLiteral("Auto-connect"), settings_text::kAutoConnectSubtitle);
  tcpModeSwitch_ = addSwitchRow(vpn, QStringLiteral("TCP mode (WireGuard over TCP)"), settings_text::kTcpSubtitle);
  // The callback gets the wanted value only; render() sets the position from the controller's
  // state, so a change that was not taken up does not stay on show after the next render(). These
  // three have no busy test, and render() likewise ties them to the entitlement alone.
  killSwitch_->requested = [this](bool on) { run(controller_.onKillSwitchChanged(on)); };
  autoConnectSwitch_->requested = [this](bool on) { run(controller_.onAutoConnectChanged(on)); };
  tcpModeSwitch_->requested = [this](bool on) { run(controller_.onTcpModeChanged(on)); };

  Panel* app = addPanel(content, QStringLiteral("App settings"));
  menuBarSwitch_ = addSwitchRow(app, settings_text::kMenuBarTitle, settings_text::kMenuBarSubtitle);
  dockSwitch_ = addSwitchRow(app, settings_text::kDockTitle, settings_text::kDockSubtitle);
  // Right under the switch it qualifies.
  trayNote_ = makeLabel(app, settings_text::kNoTray, 12, QFont::DemiBold);
  trayNote_->setWordWrap(true);
  trayNote_->setObjectName(QStringLiteral("tray_note"));
  app->layout()->addWidget(trayNote_);
  launchAtLoginSwitch_ = addSwitchRow(app, QStringLiteral("Launch at startup"), settings_text::kLaunchSubtitle);
  menuBarSwitch_->requested = [this](bool on) {
    if (!controller_.state().busy) run(controller_.setShowInMenuBar(on));
  };
  dockSwitch_->requested = [this](bool on) {
    if (!controller_.state().busy) run(controller_.setShowInDock(on));
  };
  launchAtLoginSwitch_->requested = [this](bool on) {
    if (!controller_.state().busy) run(controller_.setLaunchAtLogin(on));
  };

  Panel* language = addPanel(content, QStringLiteral("Language"));
  auto* languageRow = new QWidget(language);
  auto* languageLayout = new QHBoxLayout(languageRow);
  languageLayout->setContentsMargins(0, 0, 0, 0);
  QLabel* languageLabel = makeLabel(languageRow, QStringLiteral("App language"), 14, QFont::Normal);
  mutedLabels_.push_back(languageLabel);
  language_ = new QComboBox(languageRow);
  language_->setAccessibleName(QStringLiteral("App language"));
  for (const AppLanguageOption& option : appLanguageOptions()) {
    // The length is passed along, so the text need not end in a zero. The code goes in as item
    // data, and the handler below and render() work with it rather than with the displayed name.
    language_->addItem(QString::fromUtf8(option.name.data(), static_cast<qsizetype>(option.name.size())),
                       QString::fromUtf8(option.code.data(), static_cast<qsizetype>(option.code.size())));
  }
  languageLayout->addWidget(languageLabel);
  languageLayout->addStretch(1);
  languageLayout->addWidget(language_);
  // Read out as the combo box's label (its accessible name is its current text on Linux).
  languageLabel->setBuddy(language_);
  language->layout()->addWidget(languageRow);
  // activated comes only from a choice by the user. The setCurrentIndex() in render() does not
  // raise it, so redrawing cannot set off a language change.
  connect(language_, &QComboBox::activated, this, [this](int index) {
    const std::string code = language_->itemData(index).toString().toStdString();
    // Picking the current entry again also raises the signal and is dropped here, as is a choice
    // made while there is no callback.
    if (code == languageCode_ || !onLanguageChange_) return;
    // Stored before the callback runs, because a render() during that call would otherwise set the
    // box back to the old language.
    languageCode_ = code;
    onLanguageChange_(code);
  });

  Panel* account = addPanel(content, QStringLiteral("Account"));
  auto* accountRow = new QWidget(account);
  auto* accountLayout = new QHBoxLayout(accountRow);
  accountLayout->setContentsMargins(0, 0, 0, 0);
  accountLayout->setSpacing(12);
  signOutButton_ = new BremButton(QStringLiteral("Sign out"), BremButton::Kind::secondary, Glyph::login, accountRow);
  deleteButton_ = new BremButton(QStringLiteral("Delete account"), BremButton::Kind::secondary, Glyph::none, accountRow);
  signOutButton_->setMinimumHeight(scaledSize(44));
  deleteButton_->setMinimumHeight(scaledSize(44));
  accountLayout->addWidget(signOutButton_, 1);
  accountLayout->addWidget(deleteButton_, 1);
  account->layout()->addWidget(accountRow);
  // Signing out has no busy test and render() never disables its button, so it can be requested
  // while another operation runs; deleting the account cannot.
  connect(signOutButton_, &QAbstractButton::clicked, this, [this] { run(controller_.performSignOut()); });
  connect(deleteButton_, &QAbstractButton::clicked, this, [this] {
    if (!controller_.state().busy) run(controller_.deleteAccount());
  });

  column->addStretch(1);
}

void SettingsView::setLanguage(std::string code, std::function<void(std::string)> onChange) {
  // Stored in normalised form, the form in which render() looks up the entry.
  languageCode_ = normalizeLanguageCode(code);
  onLanguageChange_ = std::move(onChange);
  render();
}

// Can be called at any time after build(), also many times during a blend, as it only overwrites
// colours. Widgets added to build() outside the lists need a line of their own here.
void SettingsView::applyTheme(const BremTheme& theme) {
  theme_ = theme;
  for (QLabel* label : strongLabels_) setTextColor(label, theme.text);
  for (QLabel* label : mutedLabels_) setTextColor(label, theme.mutedText);
  setTextColor(trayNote_, theme.noteText);
  setTextColor(message_, theme.messageText);
  for (Panel* panel : panels_) panel->setTheme(theme);
  // The platform's scroll bar and drop-down are drawn for a light window; themed ones fit both.
  scroll_->verticalScrollBar()->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { background: transparent; border: none; width: 8px; margin: 0; }"
                     "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 32px; }"
                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
          .arg(cssColor(op(theme.text, 0.25))));
  const QColor fill = theme.dark ? QColor::fromRgba(0xFF151722) : QColor(Qt::white);
  // %1 and %2 occur twice, for the closed box and for its list; arg() replaces each occurrence, so
  // five colours are enough. The sheet holds them as text and has to be rebuilt for each theme.
  language_->setStyleSheet(
      QStringLiteral("QComboBox { color: %1; background: %2; border: 1px solid %3; border-radius: 10px;"
                     " padding: 4px 12px; }"
                     "QComboBox:focus { border: 1.4px solid %4; }"
                     "QComboBox::drop-down { border: none; width: 22px; }"
                     "QComboBox QAbstractItemView { color: %1; background: %2; selection-background-color: %5; }")
          .arg(cssColor(theme.text), cssColor(fill), cssColor(theme.inputBorder), cssColor(theme.inputFocusedBorder),
               cssColor(op(theme.primary, 0.3))));
  for (ToggleSwitch* toggle : switches_) toggle->setTheme(theme);
  // The cast holds because build() stores nothing but a BackButton in back_.
  static_cast<BackButton*>(back_)->setTheme(theme);
  subscriptionButton_->setTheme(theme);
  signOutButton_->setTheme(theme);
  deleteButton_->setTheme(theme);
  update();
}

// Gives null for a switch that did not come from addSwitchRow(). render() skips the check because
// its three VPN switches all did.
QLabel* SettingsView::subtitleOf(const ToggleSwitch* toggle) const {
  auto found = subtitles_.find(toggle);
  return found == subtitles_.end() ? nullptr : found->second;
}

// Writes the whole state into the widgets each time instead of working out what changed, so
// calling it more often than needed does no harm. Only the announcement at the end remembers the
// previous call.
void SettingsView::render() {
  const HomeViewState& state = controller_.state();
  const bool entitled = controller_.isEntitled();
  const bool busy = state.busy;

  back_->setEnabled(!busy);
  email_->setText(QString::fromStdString(controller_.signedInEmail()));

  statusValue_->setText(QString::fromStdString(controller_.subscriptionText()));
  accessValue_->setText(entitled ? QStringLiteral("Active") : QStringLiteral("Inactive"));
  subscriptionButton_->setText(entitled ? QStringLiteral("Manage subscription") : QStringLiteral("Subscribe"));
  subscriptionButton_->setBusy(busy);

  // Each switch is paired with its usual subtitle, because the locked text overwrites the label
  // and the original has to be put back once the user is entitled.
  const std::pair<ToggleSwitch*, const char*> vpnSwitches[] = {
      {killSwitch_, settings_text::kKillSwitchSubtitle},
      {autoConnectSwitch_, settings_text::kAutoConnectSubtitle},
      {tcpModeSwitch_, settings_text::kTcpSubtitle},
  };
  for (const auto& [toggle, subtitle] : vpnSwitches) {
    toggle->setEnabled(entitled);
    subtitleOf(toggle)->setText(entitled ? subtitle : settings_text::kSubscribeToUnlock);
  }
  // The positions follow the state even while the switches are locked, so a stored choice stays
  // visible without a subscription.
  killSwitch_->setOn(state.killSwitchEnabled);
  autoConnectSwitch_->setOn(state.autoConnectEnabled);
  tcpModeSwitch_->setOn(state.tcpMode);

  for (ToggleSwitch* toggle : {menuBarSwitch_, dockSwitch_, launchAtLoginSwitch_}) toggle->setEnabled(!busy);
  menuBarSwitch_->setOn(state.showInMenuBar);
  dockSwitch_->setOn(state.showInDock);
  launchAtLoginSwitch_->setOn(state.launchAtLogin);
  trayNote_->setVisible(!state.trayAvailable);

  language_->setEnabled(!busy);
  const int index = language_->findData(QString::fromStdString(normalizeLanguageCode(languageCode_)));
  // findData() gives -1 for a code that is not in the list. The box then shows entry 0, while
  // languageCode_ keeps its value.
  language_->setCurrentIndex(index < 0 ? 0 : index);

  deleteButton_->setBlocked(busy);

  // The parent is the strip around the panel. Hiding the strip also removes its top margin of 12,
  // so no gap remains when there is no message.
  messagePanel_->parentWidget()->setVisible(state.message.has_value());
  const QString message = QString::fromStdString(state.message.value_or(""));
  message_->setText(message);
  message_->setAccessibleName(message);
  // Notifications repeat the same message, so only a changed text is announced. A change while the
  // view is hidden is recorded but not announced. Clearing counts as a change too: the same
  // failure shown, cleared and shown again is announced both times.
  if (message != announced_) {
    announced_ = message;
    if (isVisible()) announceMessage(message_);
  }
}

}  // namespace brem::ui
