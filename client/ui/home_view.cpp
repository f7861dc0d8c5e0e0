/*
 * Builds the home screen and keeps it in step with the HomeController's state. Data flows one way:
 * the controller notifies its listener, render() copies the whole state into the widgets, and user
 * actions go back as controller calls, the asynchronous ones started through run(). The dashboard
 * and the settings page share a cross-fading stack, and the state decides which one shows. Colours
 * take a separate path, restyle(), which walks the lists of panels and labels collected while the
 * dashboard was built. The widgets must all exist before the listener is added, and the destructor
 * takes things down in a fixed order because the controller's coroutines refer to other members.
 */
#include "client/ui/home_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

// The dialogs header keeps a QPointer<QDialog>, which needs the full type.
#include <QDialog>

#include "client/ui/home_dialogs_qt.h"
#include "client/ui/settings_view.h"

namespace brem::ui {

namespace {

constexpr int kOuterMargin = 20;
constexpr int kColumnGap = 16;
constexpr int kPanelMargin = 16;
constexpr int kServerRowHeight = 52;
// Each part of a server row has its own role, so the delegate can lay out title, subtitle and flag
// separately. The checked role is what the delegate paints from; Qt's own check state is kept
// beside it for accessibility.
constexpr int kItemDataTitle = Qt::UserRole + 2;
constexpr int kItemDataSubtitle = Qt::UserRole + 3;
constexpr int kItemDataFlag = Qt::UserRole + 4;
constexpr int kItemDataChecked = Qt::UserRole + 5;

// Starts from the label's present palette so that its other roles survive, and changes only the
// two text roles. Calling it again with a new colour simply replaces the last one.
void setTextColor(QWidget* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  label->setPalette(palette);
}

QIcon glyphIcon(Glyph glyph, const QColor& color) {
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  // The glyph fills 28 of the 36 pixels, leaving a 4 pixel margin on each side. The painter has to
  // be ended before the pixmap is handed to the icon, since a pixmap should not be copied while it
  // is being painted on.
  paintGlyph(painter, QRectF(4, 4, 28, 28), glyph, color);
  painter.end();
  return QIcon(pixmap);
}

// One server row: flag, title over subtitle, and a green check on the chosen one.
class ServerRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Only stores the colours; a delegate has no surface of its own to repaint. The caller has to
  // update the list's viewport afterwards, as restyle() does.
  void setTheme(const BremTheme& theme) { theme_ = theme; }

  // This answer does not consult the size hint stored on the item. renderRegions() derives that
  // hint from the same kServerRowHeight, so a new row height belongs in the constant, not in one
  // of the two places.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), scaledSize(kServerRowHeight)};
  }
  // The rows are checkable only so that screen readers hear which one is chosen; a click
  // chooses through the list's signals, never by flipping the check here.
  bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex&) override {
    return false;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // For a 300 by 52 cell the row spans x 2 to 298 and y 3 to 49. At a scale of 1 the flag box
    // then takes x 12 to 46, the text starts at 56 and is 298 - 34 - 56 = 208 wide, and the check
    // is drawn from 268 to 288.
    const QRectF row = QRectF(option.rect).adjusted(2, 3, -2, -3);
    const bool checked = index.data(kItemDataChecked).toBool();
    const bool focused = option.state & QStyle::State_HasFocus;
    const bool hovered = option.state & QStyle::State_MouseOver;
    QColor fill = Qt::transparent;
    // The chosen row keeps its green tint under the mouse, because the checked case is tested
    // before hover. Keyboard focus is independent of both and shows as an outline, so a row can be
    // chosen and focused at once.
    if (checked) fill = op(QColor::fromRgba(kConnectedGreen), 0.10);
    else if (hovered) fill = theme_.dark ? op(Qt::white, 0.05) : op(Qt::black, 0.04);
    painter->setPen(focused ? QPen(op(theme_.primary, 0.8), 1.4) : QPen(Qt::NoPen));
    painter->setBrush(fill);
    painter->drawRoundedRect(row, 12, 12);

    painter->setPen(theme_.text);
    painter->setFont(flagFont(20));
    const QRectF flagBox(row.left() + 10, row.top(), scaledSize(34), row.height());
    painter->drawText(flagBox, Qt::AlignCenter, index.data(kItemDataFlag).toString());

    const qreal textLeft = flagBox.right() + 10;
    const qreal checkSpace = 34;
    // Room for the check is set aside on unchecked rows too, so choosing a row does not cut its
    // title at a different place. In a very narrow list the width stops at 0 instead of going
    // negative.
    const qreal textWidth = std::max<qreal>(0, row.right() - checkSpace - textLeft);
    const QString subtitle = index.data(kItemDataSubtitle).toString();
    QFont titleFont = themedFont(13, QFont::DemiBold);
    painter->setFont(titleFont);
    const QFontMetrics titleMetrics(titleFont);
    const QString title = titleMetrics.elidedText(index.data(kItemDataTitle).toString(), Qt::ElideRight,
                                                  static_cast<int>(textWidth));
    // A lone title is centred over the full row height. With a subtitle the row splits around its
    // middle: in the 52 pixel cell the title sits at the bottom of y 10 to 28 and the subtitle at
    // the top of y 27 to 44, which keeps the two lines close together.
    if (subtitle.isEmpty()) {
      painter->drawText(QRectF(textLeft, row.top(), textWidth, row.height()), Qt::AlignVCenter | Qt::AlignLeft,
                        title);
    } else {
      painter->drawText(QRectF(textLeft, row.top() + 7, textWidth, row.height() / 2 - 5),
                        Qt::AlignBottom | Qt::AlignLeft, title);
      QFont subFont = themedFont(11, QFont::Normal);
      painter->setFont(subFont);
      painter->setPen(theme_.mutedText);
      painter->drawText(QRectF(textLeft, row.center().y() + 1, textWidth, row.height() / 2 - 6),
                        Qt::AlignTop | Qt::AlignLeft,
                        QFontMetrics(subFont).elidedText(subtitle, Qt::ElideRight, static_cast<int>(textWidth)));
    }
    if (checked) {
      paintGlyph(*painter, QRectF(row.right() - 30, row.center().y() - 10, 20, 20), Glyph::check,
                 QColor::fromRgba(kConnectedGreen));
    }
    painter->restore();
  }

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

// The Location menu's entries after Auto: (identifier, text) per region entry, in list order.
// Each text is the label of the first visual with that identifier (a region outside the
// catalogue is titled by its service label), with " (offline)" unless the entry says it is
// online. Linear in the list, so a huge list from the service cannot stall the screen.
std::vector<std::pair<std::string, std::string>> locationEntries(const std::vector<Json>& regions) {
  // The loop below pairs regions[i] with visuals[i], so it relies on one visual per region in the
  // same order. Every visual's identifier goes into the map first, which is why the later at()
  // finds its key.
  const std::vector<ServerVisual> visuals = buildServerVisuals(regions);
  std::unordered_map<std::string, std::string> labelById;
  // emplace leaves an existing key alone, so when two regions share an identifier the first label
  // stands for both.
  for (const ServerVisual& visual : visuals) labelById.emplace(visual.regionId, formatRegionLabel(visual));
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json& entry = regions[i];
    const std::string& id = visuals[i].regionId;
    std::string text = labelById.at(id);
    auto online = entry.is_object() ? entry.find("online") : entry.end();
    // Only a real boolean true counts as online. A missing field, the string "true" or an entry
    // that is not an object all get the offline suffix. The is_object test comes first so that the
    // later ones are reached only for an object.
    if (!entry.is_object() || online == entry.end() || !online->is_boolean() || !online->get<bool>()) {
      text += home_text::kOffline;
    }
    entries.emplace_back(id, std::move(text));
  }
  return entries;
}

}  // namespace

// The bell: a spinner while updates are being checked, an orange dot when one is available.
class NotificationButton final : public QAbstractButton {
 public:
  explicit NotificationButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(34, 34);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    spin_.setInterval(16);
    // Each tick adds 8 degrees, so a full turn takes 45 ticks of 16 ms, about 720 ms. The modulo
    // keeps the angle below 360 however long a check runs.
    QObject::connect(&spin_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 8) % 360;
      update();
    });
  }
  void setTheme(const BremTheme& theme) {
    theme_ = theme;
    update();
  }
  // render() calls this on every state change, so an unchanged pair returns without a repaint. The
  // timer starts only while the button is visible; if a check begins while it is hidden, showEvent
  // starts the timer later, and hideEvent stops it without forgetting that a check is running.
  void setState(bool checking, bool available) {
    if (checking_ == checking && available_ == available) return;
    checking_ = checking;
    available_ = available;
    if (checking && isVisible()) spin_.start();
    if (!checking) spin_.stop();
    update();
  }
  // Agrees with paintEvent, which returns after drawing the spinner and so never reaches the dot
  // during a check. Change the two together.
  [[nodiscard]] bool showsDot() const { return available_ && !checking_; }
  [[nodiscard]] bool showsProgress() const { return checking_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(hasFocus() ? QPen(op(theme_.primary, 0.9), 2) : Qt::NoPen);
    painter.setBrush(op(theme_.primary, isDown() ? 0.35 : (isEnabled() ? 0.2 : 0.1)));
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    const QColor ink = isEnabled() ? theme_.text : op(theme_.text, 0.4);
    if (checking_) {
      QPen pen(ink, 2);
      pen.setCapStyle(Qt::RoundCap);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. The
      // minus sign makes the growing angle turn clockwise: 8 degrees becomes a start of -128, and
      // the span of 270 * 16 leaves a quarter of the ring open.
      painter.drawArc(QRectF(rect()).adjusted(10, 10, -10, -10), -angle_ * 16, 270 * 16);
      return;
    }
    paintGlyph(painter, QRectF(rect()).adjusted(8, 8, -8, -8), Glyph::bell, ink);
    if (available_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor::fromRgba(kSeedColor));
      painter.drawEllipse(QPointF(width() - 9, 9), 4, 4);
    }
  }
  void showEvent(QShowEvent*) override {
    if (checking_) spin_.start();
  }
  void hideEvent(QHideEvent*) override { spin_.stop(); }

 private:
  BremTheme theme_ = BremTheme::darkTheme();
  QTimer spin_;
  int angle_ = 0;
  bool checking_ = false;
  bool available_ = false;
};

// Two pages, one shown; switching blends the old page's last picture out over the new one.
class CrossFadeStack final : public QWidget {
 public:
  explicit CrossFadeStack(QWidget* parent) : QWidget(parent) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    // The overlay is a plain child, not a page of the layout, so the layout neither places nor
    // hides it. show(page) has to set its geometry and stacking by hand.
    overlay_ = new Overlay(this);
    overlay_->hide();
    fade_.setDuration(kHomeCrossFadeMs);
    fade_.setStartValue(1.0);
    fade_.setEndValue(0.0);
    QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
      overlay_->opacity = value.toDouble();
      overlay_->update();
    });
    QObject::connect(&fade_, &QVariantAnimation::finished, this, [this] { overlay_->hide(); });
  }
  void addPage(QWidget* page) {
    // A page never makes the window wider than it is; each lays itself out in what it gets.
    page->setSizePolicy(QSizePolicy::Ignored, page->sizePolicy().verticalPolicy());
    stack_->addWidget(page);
  }
  // This overload hides QWidget::show() for callers that hold a CrossFadeStack. Asking for the
  // page already shown does nothing, so render() can call it every time without restarting a fade.
  void show(QWidget* page) {
    if (stack_->currentWidget() == page) return;
    QWidget* old = stack_->currentWidget();
    // Without a visible old page, as before the window first appears, there is nothing to fade
    // from and the switch is immediate.
    if (old && isVisible() && old->isVisible()) {
      // The picture has to be taken before the layout switches, while the old page is still shown
      // and laid out. A switch during a running fade grabs the page current at that moment, not
      // the blend on screen, and the stop and start below run the fade from full opacity again.
      overlay_->picture = old->grab();
      overlay_->opacity = 1.0;
      overlay_->setGeometry(rect());
      overlay_->show();
      overlay_->raise();
      fade_.stop();
      fade_.start();
    }
    stack_->setCurrentWidget(page);
    // The newly current page can be put on top of its siblings by the switch, so the overlay is
    // raised once more to stay above it.
    overlay_->raise();
  }
  [[nodiscard]] QWidget* current() const { return stack_->currentWidget(); }
  void finish() {
    fade_.stop();
    // Stopping an animation before its end does not emit finished, so the overlay must be hidden
    // here rather than left to that signal.
    overlay_->hide();
  }

 private:
  struct Overlay final : QWidget {
    explicit Overlay(QWidget* parent) : QWidget(parent) {
      // The new page is live as soon as it is switched in. Letting the mouse through means clicks
      // reach it during the fade rather than landing on the old picture.
      setAttribute(Qt::WA_TransparentForMouseEvents);
      setAttribute(Qt::WA_TranslucentBackground);
    }
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      painter.setOpacity(opacity);
      painter.drawPixmap(0, 0, picture);
    }
    QPixmap picture;
    double opacity = 0;
  };

  QStackedLayout* stack_;
  Overlay* overlay_;
  QVariantAnimation fade_;
};

HomeView::HomeView(Dependencies deps, QWidget* parent)
    : QWidget(parent),
      loop_(deps.loop),
      toggleTheme_(std::move(deps.toggleTheme)),
      callbacks_(deps.loop, deps.auth, deps.messenger, deps.http, deps.settings) {
  setObjectName("home_view");
  // Dialogs passed in by the caller are used as they are; otherwise the view creates its own with
  // itself as anchor. The controller is given a reference either way, so the dialogs have to
  // outlive it.
  HomeDialogs* dialogs = deps.dialogs;
  if (!dialogs) {
    ownedDialogs_ = std::make_unique<QtHomeDialogs>(deps.loop, this);
    dialogs = ownedDialogs_.get();
  }
  // The settings are moved away here, which is possible only because callbacks_ was given them
  // earlier, in the initialiser list. Do not read deps.settings after this statement.
  controller_ = std::make_unique<HomeController>(HomeController::Dependencies{
      deps.loop, deps.auth, deps.http, std::move(deps.settings), deps.messenger, *dialogs, deps.urls,
      callbacks_.hooks()});
  // The controller needs the callbacks' hooks and the callbacks need the controller to reload. The
  // circle is closed in this second step, once the controller exists.
  callbacks_.setReload([this] { return controller_->refresh(); });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kOuterMargin, 14, kOuterMargin, kOuterMargin);
  column->setSpacing(12);
  column->addWidget(buildTopBar());
  pages_ = new CrossFadeStack(this);
  dashboard_ = buildDashboard();
  pages_->addPage(dashboard_);
  settingsPage_ = new SettingsView(*controller_, pages_);
  languageCode_ = deps.languageCode;
  changeLanguage_ = std::move(deps.changeLanguage);
  settingsPage_->setLanguage(languageCode_, changeLanguage_);
  pages_->addPage(settingsPage_);
  pages_->show(dashboard_);
  column->addWidget(pages_, 1);

  // Each call links one pair and starts where the last one ended, so the calls form a single chain
  // from the top bar through the left column to the globe's switch. A new control in the middle
  // needs both of its neighbours' calls changed.
  setTabOrder(themeButton_, notifications_);
  setTabOrder(notifications_, accountButton_);
  setTabOrder(accountButton_, connectButton_);
  setTabOrder(connectButton_, refreshButton_);
  setTabOrder(refreshButton_, location_);
  setTabOrder(location_, servers_);
  setTabOrder(servers_, globe_->pqSwitch());

  // The listener goes in before start() so that a change made while starting is already drawn. The
  // closing restyle() and render() then give the first full picture even if start() reported
  // nothing.
  listener_ = controller_->addListener([this] { render(); });
  controller_->start();
  restyle();
  render();
}

HomeView::~HomeView() {
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  // From here on no state change can call render(), which would otherwise reach into widgets that
  // are about to be deleted.
  controller_->removeListener(listener_);
  // The settings view follows the controller until it is deleted, so it goes first; then the
  // controller, whose coroutines may still hold the dialogs and the callbacks.
  delete pages_;
  pages_ = nullptr;
  settingsPage_ = nullptr;
  // Members are destroyed only after this body ends, so ownedDialogs_ and callbacks_ are still
  // alive while the controller goes. Leaving it to member order would make that depend on the
  // order of declaration.
  controller_.reset();
}

QAbstractButton* HomeView::notificationsButton() const { return notifications_; }

bool HomeView::showsUpdateDot() const { return notifications_->showsDot(); }

bool HomeView::showsUpdateProgress() const { return notifications_->showsProgress(); }

// Only a different code is passed on, so repeating the current language does not touch the
// settings page. The stored callback is handed over again with it because the page takes both in
// one call.
void HomeView::setLanguage(const std::string& code) {
  if (code != languageCode_) {
    languageCode_ = code;
    settingsPage_->setLanguage(code, changeLanguage_);
  }
}

QWidget* HomeView::shownPage() const { return pages_->current(); }

void HomeView::finishCrossFade() { pages_->finish(); }

// The way from a Qt signal to a controller coroutine: the task is handed to the loop and nobody
// waits for its result, so the click handler returns without waiting for the work to end.
void HomeView::run(Task<void> task) { spawn(loop_, std::move(task)); }

QWidget* HomeView::buildTopBar() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  themeButton_ = new TonalIconButton(Glyph::lightMode, bar);
  QObject::connect(themeButton_, &QAbstractButton::clicked, this, [this] {
    if (toggleTheme_) toggleTheme_();
  });
  row->addWidget(themeButton_);
  row->addStretch(1);

  notifications_ = new NotificationButton(bar);
  notifications_->setObjectName("notifications_button");
  QObject::connect(notifications_, &QAbstractButton::clicked, this, [this] { run(controller_->openUpdateCenter()); });
  row->addWidget(notifications_);

  accountButton_ = new TonalIconButton(Glyph::account, bar);
  accountButton_->setObjectName("account_button");
  accountButton_->setToolTip(home_text::kAccount);
  accountButton_->setAccessibleName(home_text::kAccount);
  accountMenu_ = new QMenu(this);
  accountMenu_->setObjectName("account_menu");
  struct Entry {
    const char* text;
    Glyph glyph;
    DesktopAccountAction action;
  };
  for (const Entry& entry : {Entry{home_text::kAccount, Glyph::account, DesktopAccountAction::account},
                             Entry{home_text::kSettings, Glyph::settings, DesktopAccountAction::settings},
                             Entry{home_text::kHelp, Glyph::help, DesktopAccountAction::help},
                             Entry{home_text::kLogOut, Glyph::logout, DesktopAccountAction::logout}}) {
    QAction* action = accountMenu_->addAction(entry.text);
    // The action remembers which glyph it carries, not an icon. restyle() reads the number back
    // and paints the icon in the theme's text colour, so the icons follow a theme change.
    action->setData(static_cast<int>(entry.glyph));
    // The lambda outlives this loop, and `entry` refers to a temporary list, so the action is
    // copied out to be captured by value.
    const DesktopAccountAction choice = entry.action;
    QObject::connect(action, &QAction::triggered, this,
                     [this, choice] { run(controller_->onDesktopAccountAction(choice)); });
  }
  // popup, not exec: the menu must not run a loop of its own under the controller.
  QObject::connect(accountButton_, &QAbstractButton::clicked, this, [this] {
    // Lines up the menu's right edge with the button's, just below it. With a button 34 wide and a
    // menu 160 wide, the menu starts 126 pixels left of the button's left edge and opens inward
    // from the window's right side.
    accountMenu_->popup(accountButton_->mapToGlobal(QPoint(accountButton_->width(), accountButton_->height())) -
                        QPoint(accountMenu_->sizeHint().width(), 0));
  });
  row->addWidget(accountButton_);
  return bar;
}

// Creates the dashboard's widgets once; later changes only alter their contents, colours and
// visibility. Panels, headings and muted labels are also added to the lists restyle() walks, so a
// new one left out of its list would not follow the theme.
QWidget* HomeView::buildDashboard() {
  auto* page = new QWidget(this);
  page->setObjectName("dashboard");
  auto* columns = new QHBoxLayout(page);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(kColumnGap);

  auto heading = [this](const char* text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(themedFont(15, QFont::Bold));
    label->setAccessibleName(text);
    headings_.push_back(label);
    return label;
  };

  // Left column.
  auto* left = new QVBoxLayout();
  left->setSpacing(kColumnGap);
  auto* connection = new Panel(kPanelMargin, page);
  connection->setObjectName("connection_panel");
  panels_.push_back(connection);
  // The cast is unchecked and holds only as long as Panel sets itself up with a vertical box
  // layout. The servers panel below depends on the same thing.
  auto* connectionColumn = static_cast<QVBoxLayout*>(connection->layout());
  connectionColumn->addWidget(heading(home_text::kConnection, connection));
  connectionColumn->addSpacing(2);
  stateLine_ = new QLabel(connection);
  stateLine_->setObjectName("connection_state");
  stateLine_->setFont(themedFont(13, QFont::DemiBold));
  connectionColumn->addWidget(stateLine_);
  stateDetail_ = new QLabel(home_text::kBlockedDetail, connection);
  stateDetail_->setObjectName("connection_state_detail");
  stateDetail_->setWordWrap(true);
  stateDetail_->setTextFormat(Qt::PlainText);
  stateDetail_->setFont(themedFont(12, QFont::Normal));
  stateDetail_->setAccessibleName(home_text::kBlockedDetail);
  stateDetail_->hide();
  mutedLabels_.push_back(stateDetail_);
  connectionColumn->addWidget(stateDetail_);
  connectionColumn->addSpacing(12);

  auto* controls = new QHBoxLayout();
  controls->setSpacing(10);
  connectButton_ = new BremButton(home_text::kConnect, BremButton::Kind::primary, Glyph::play, connection);
  connectButton_->setObjectName("connect_button");
  QObject::connect(connectButton_, &QAbstractButton::clicked, this, [this] { run(controller_->onConnectPressed()); });
  // Wide enough for either label, so the button does not change size or cut its text.
  connectButton_->setText(home_text::kDisconnect);
  connectButton_->setMinimumWidth(connectButton_->sizeHint().width());
  connectButton_->setText(home_text::kConnect);
  controls->addWidget(connectButton_, 0, Qt::AlignBottom);
  unblockButton_ = new BremButton(home_text::kUnblock, BremButton::Kind::secondary, Glyph::unlock, connection);
  unblockButton_->setObjectName("unblock_button");
  unblockButton_->setAccessibleName(home_text::kUnblock);
  unblockButton_->setMinimumWidth(unblockButton_->sizeHint().width());
  unblockButton_->hide();
  QObject::connect(unblockButton_, &QAbstractButton::clicked, this, [this] { run(controller_->onUnblockPressed()); });
  controls->addWidget(unblockButton_, 0, Qt::AlignBottom);
  refreshButton_ = new BremButton(home_text::kRefresh, BremButton::Kind::secondary, Glyph::refresh, connection);
  refreshButton_->setObjectName("refresh_button");
  refreshButton_->setMinimumWidth(refreshButton_->sizeHint().width());
  QObject::connect(refreshButton_, &QAbstractButton::clicked, this, [this] {
    // The state is read at the moment of the click, so a press that arrives while other work runs
    // is dropped rather than queued.
    if (!controller_->state().busy) run(controller_->refresh());
  });
  controls->addWidget(refreshButton_, 0, Qt::AlignBottom);
  auto* locationColumn = new QVBoxLayout();
  locationColumn->setSpacing(4);
  auto* locationHeading = new QLabel(home_text::kLocation, connection);
  locationHeading->setFont(themedFont(12, QFont::DemiBold));
  mutedLabels_.push_back(locationHeading);
  locationColumn->addWidget(locationHeading);
  location_ = new QComboBox(connection);
  location_->setObjectName("location_menu");
  location_->setAccessibleName(home_text::kLocation);
  // Sizes the menu by a minimum of 8 characters instead of its longest entry, so a long region
  // name cannot squeeze the buttons beside it. The column's stretch still gives it the width left
  // over.
  location_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  location_->setMinimumContentsLength(8);
  location_->setMaxVisibleItems(12);
  location_->setFixedHeight(scaledSize(40));
  // Unlike currentIndexChanged, activated is emitted only when the user picks an entry. The index
  // set from code in renderRegions() therefore cannot come back here as a choice.
  QObject::connect(location_, &QComboBox::activated, this, [this](int index) {
    controller_->selectRegion(location_->itemData(index, kRegionIdRole).toString().toStdString());
    // An inert menu snaps back to what the state says.
    render();
  });
  locationColumn->addWidget(location_);
  // On Linux a combo box's accessible name is its current text; screen readers find what it is
  // for through the label that names it as its buddy.
  locationHeading->setBuddy(location_);
  controls->addLayout(locationColumn, 1);
  connectionColumn->addLayout(controls);
  connectionColumn->addSpacing(12);
  selectedLine_ = new QLabel(connection);
  selectedLine_->setObjectName("selected_line");
  selectedLine_->setTextFormat(Qt::PlainText);
  selectedLine_->setFont(themedFont(12, QFont::Normal));
  mutedLabels_.push_back(selectedLine_);
  connectionColumn->addWidget(selectedLine_);
  connectionColumn->addSpacing(2);
  subscriptionLine_ = new QLabel(connection);
  subscriptionLine_->setObjectName("subscription_line");
  subscriptionLine_->setTextFormat(Qt::PlainText);
  subscriptionLine_->setFont(themedFont(12, QFont::Normal));
  mutedLabels_.push_back(subscriptionLine_);
  connectionColumn->addWidget(subscriptionLine_);
  left->addWidget(connection);

  auto* serversPanel = new Panel(kPanelMargin, page);
  serversPanel->setObjectName("servers_panel");
  panels_.push_back(serversPanel);
  auto* serversColumn = static_cast<QVBoxLayout*>(serversPanel->layout());
  serversColumn->addWidget(heading(home_text::kServers, serversPanel));
  serversColumn->addSpacing(8);
  servers_ = new QListWidget(serversPanel);
  servers_->setObjectName("server_list");
  servers_->setAccessibleName(home_text::kServers);
  servers_->setFrameShape(QFrame::NoFrame);
  // Qt's selection is switched off because the chosen row comes from the controller's state,
  // through the checked role. A click thus asks for a region and does not mark the row by itself.
  servers_->setSelectionMode(QAbstractItemView::NoSelection);
  // Lets the view measure one row and reuse the result for the whole list, which holds because the
  // delegate gives every row the same height.
  servers_->setUniformItemSizes(true);
  servers_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  servers_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  servers_->setMouseTracking(true);
  servers_->viewport()->setAutoFillBackground(false);
  servers_->setAutoFillBackground(false);
  // setItemDelegate does not take ownership, so the list is also made the delegate's parent.
  // restyle() casts the list's delegate back to this type and must be changed if another is
  // installed.
  servers_->setItemDelegate(new ServerRowDelegate(servers_));
  auto choose = [this](QListWidgetItem* item) {
    if (!item) return;
    controller_->selectRegion(item->data(kRegionIdRole).toString().toStdString());
  };
  // The click signal serves the mouse and the activation signal serves the keyboard. Where the
  // platform style activates on a single click both run, and they ask for the same region.
  QObject::connect(servers_, &QListWidget::itemClicked, this, choose);
  QObject::connect(servers_, &QListWidget::itemActivated, this, choose);
  serversColumn->addWidget(servers_, 1);
  left->addWidget(serversPanel, 1);
  // The stretch factors 12 and 8 share the width three to two: with 1000 pixels and the 16 pixel
  // gap, about 590 go to the left column and 394 to the right, as far as the minimum widths allow.
  columns->addLayout(left, 12);

  // Right column.
  auto* right = new QVBoxLayout();
  right->setSpacing(kColumnGap);
  globe_ = new GlobePanel(page);
  globe_->onPqChanged([this](bool enabled) { run(controller_->onPqSwitchChanged(enabled)); });
  right->addWidget(globe_);
  messagePanel_ = new Panel(14, page);
  messagePanel_->setObjectName("message_panel");
  panels_.push_back(messagePanel_);
  message_ = new QLabel(messagePanel_);
  message_->setObjectName("message_line");
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  message_->setFont(themedFont(12, QFont::Normal));
  messagePanel_->layout()->addWidget(message_);
  right->addWidget(messagePanel_);
  right->addStretch(1);
  columns->addLayout(right, 8);
  return page;
}

// render() has to follow restyle() because some of what it sets depends on the theme as well: the
// theme button's glyph and tip, and the ink of the connection line.
void HomeView::setTheme(const BremTheme& theme) {
  theme_ = theme;
  restyle();
  render();
}

void HomeView::restyle() {
  for (Panel* panel : panels_) panel->setTheme(theme_);
  for (QLabel* label : headings_) setTextColor(label, theme_.text);
  for (QLabel* label : mutedLabels_) setTextColor(label, theme_.mutedText);
  setTextColor(message_, theme_.messageText);
  themeButton_->setTheme(theme_);
  notifications_->setTheme(theme_);
  accountButton_->setTheme(theme_);
  connectButton_->setTheme(theme_);
  unblockButton_->setTheme(theme_);
  refreshButton_->setTheme(theme_);
  globe_->setTheme(theme_);
  static_cast<ServerRowDelegate*>(servers_->itemDelegate())->setTheme(theme_);
  servers_->viewport()->update();
  settingsPage_->applyTheme(theme_);
  // The page sits on the gradient like the dashboard: its scrolling area must not paint the
  // toolkit's default light background under the panels.
  QPalette clear = settingsPage_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  clear.setColor(QPalette::Window, Qt::transparent);
  settingsPage_->setPalette(clear);
  // The cast gives null when the dialogs came from outside, since ownedDialogs_ is then empty.
  // Theming those is left to whoever supplied them.
  if (auto* dialogs = dynamic_cast<QtHomeDialogs*>(ownedDialogs_.get())) dialogs->applyTheme(theme_);
  for (QAction* action : accountMenu_->actions()) {
    action->setIcon(glyphIcon(static_cast<Glyph>(action->data().toInt()), theme_.text));
  }
  const QColor fill = theme_.dark ? QColor::fromRgba(0xFF151722) : QColor(Qt::white);
  const QString ink = cssColor(theme_.text);
  // The multi-argument arg() fills %1 to %6 in one pass, and a number used twice, such as %1 here,
  // gets the same value in both places. Keep the argument order in step with the numbers when
  // adding a colour.
  location_->setStyleSheet(
      QString("QComboBox { color: %1; background: %2; border: 1px solid %3; border-radius: 12px; padding: 0 12px; }"
              "QComboBox:focus { border: 1.4px solid %4; }"
              "QComboBox:disabled { color: %5; }"
              "QComboBox::drop-down { border: none; width: 22px; }"
              "QComboBox QAbstractItemView { color: %1; background: %2; selection-background-color: %6; }")
          .arg(ink, cssColor(fill), cssColor(theme_.inputBorder), cssColor(theme_.inputFocusedBorder),
               cssColor(op(theme_.text, 0.45)), cssColor(op(theme_.primary, 0.3))));
  accountMenu_->setStyleSheet(
      QString("QMenu { color: %1; background: %2; border: 1px solid %3; border-radius: 10px; padding: 6px; }"
              "QMenu::item { padding: 6px 18px 6px 10px; border-radius: 6px; }"
              "QMenu::item:selected { background: %4; }")
          .arg(ink, cssColor(fill), cssColor(theme_.panelBorder), cssColor(op(theme_.primary, 0.25))));
  servers_->setStyleSheet(QString("QListWidget { background: transparent; } QScrollBar:vertical { width: 6px; "
                                  "background: transparent; } QScrollBar::handle:vertical { background: %1; "
                                  "border-radius: 3px; min-height: 24px; } QScrollBar::add-line, "
                                  "QScrollBar::sub-line { height: 0; }")
                              .arg(cssColor(op(theme_.text, 0.25))));
}

// Copies the complete state into the widgets on each call instead of tracking what changed, so it
// may run at any time and as often as needed. The costly or audible parts, rebuilding the lists
// and announcing a message, compare with what was last shown first.
void HomeView::render() {
  HomeController& home = *controller_;
  const HomeViewState& state = home.state();

  const char* themeTip = theme_.dark ? "Switch to light mode" : "Switch to dark mode";
  // The button shows where a click leads, not the present mode: in the dark theme it carries the
  // light glyph and offers light mode.
  themeButton_->setGlyph(theme_.dark ? Glyph::lightMode : Glyph::darkMode);
  themeButton_->setToolTip(themeTip);
  themeButton_->setAccessibleName(themeTip);

  notifications_->setState(state.checkingUpdates, state.updateAvailable);
  const char* bellTip = state.updateAvailable ? home_text::kUpdateAvailable : home_text::kNotifications;
  notifications_->setToolTip(bellTip);
  notifications_->setAccessibleName(bellTip);
  notifications_->setEnabled(!state.busy);

  const ConnectionDisplay connection = home.connectionDisplay();
  // Text and colour start out as the not-connected pair, which is why that case in the switch only
  // breaks.
  const char* stateText = home_text::kNotConnected;
  QRgb stateColor = kDisconnectedOrange;
  switch (connection) {
    case ConnectionDisplay::protectedConnection:
      stateText = home_text::kProtected;
      stateColor = kConnectedGreen;
      break;
    case ConnectionDisplay::reconnecting:
      stateText = home_text::kReconnecting;
      stateColor = kReconnectingAmber;
      break;
    case ConnectionDisplay::blocked:
      stateText = home_text::kBlocked;
      stateColor = kBlockedRed;
      break;
    case ConnectionDisplay::notConnected:
      break;
  }
  const bool blocked = connection == ConnectionDisplay::blocked;
  stateLine_->setText(QString::fromUtf8(stateText));
  stateLine_->setAccessibleName(stateLine_->text());
  setTextColor(stateLine_, theme_.stateInk(stateColor));
  stateDetail_->setVisible(blocked);
  // Reconnecting is still up: the way out is Disconnect.
  connectButton_->setText(state.connected ? home_text::kDisconnect : home_text::kConnect);
  connectButton_->setAccessibleName(connectButton_->text());
  connectButton_->setGlyph(state.connected ? Glyph::stop : Glyph::play);
  connectButton_->setBusy(state.busy);
  unblockButton_->setVisible(blocked);
  unblockButton_->setBusy(state.busy);
  // Unblock takes Refresh's place: the row has no room for both beside the Location menu, and
  // while blocked the way out matters more than a reload of the account.
  refreshButton_->setVisible(!blocked);
  refreshButton_->setBusy(state.busy);

  renderRegions();
  // The region can be changed from this menu only while idle and disconnected. Even then the
  // choice goes through the controller, and the menu's index is set again from the state.
  location_->setEnabled(!state.busy && !state.connected);
  selectedLine_->setText(QString::fromStdString(
      home_text::kSelected +
      (state.selectedRegionId == kAutoRegion ? std::string(kAutoRegion) : home.regionLabel(state.selectedRegionId))));
  subscriptionLine_->setText(QString::fromStdString(home_text::kSubscription + home.subscriptionText()));

  const std::string shown = home.shownRegionId();
  // The last two values look alike but differ while work runs: an entitled user who is busy gives
  // false for the switch and true for entitlement, so the switch is disabled without asking to
  // subscribe.
  globe_->setInputs(resolveServerVisual(state.regions, shown, shown), connection, state.pqEnabled,
                    home.isEntitled() && !state.busy, home.isEntitled());

  messagePanel_->setVisible(state.message.has_value());
  message_->setText(QString::fromStdString(state.message.value_or("")));
  message_->setAccessibleName(message_->text());
  // The settings view announces the same line while it is the one shown.
  if (message_->text() != announced_) {
    announced_ = message_->text();
    if (!state.showSettings && isVisible()) announceMessage(message_);
  }

  pages_->show(state.showSettings ? settingsPage_ : dashboard_);
}

void HomeView::renderRegions() {
  const HomeViewState& state = controller_->state();

  // The Location menu: Auto, then the service's entries in order.
  std::vector<std::string> menu{kAutoRegion, home_text::kAutoFastest};
  for (auto& [id, label] : locationEntries(state.regions)) {
    menu.push_back(std::move(id));
    menu.push_back(std::move(label));
  }
  if (menu != shownMenu_) {
    shownMenu_ = menu;
    // clear() and the first addItem() change the current index. Blocking the combo box's signals
    // keeps those passing values from being reported as changes.
    QSignalBlocker blocker(location_);
    location_->clear();
    for (std::size_t i = 0; i + 1 < menu.size(); i += 2) {
      location_->addItem(QString::fromStdString(menu[i + 1]));
      location_->setItemData(location_->count() - 1, QString::fromStdString(menu[i]), kRegionIdRole);
    }
  }
  {
    QSignalBlocker blocker(location_);
    // Runs on every render, not just after a rebuild, because the selection can change while the
    // list stays the same. findData gives -1 for an unknown identifier, which clears the current
    // entry and lets the placeholder show; with duplicate identifiers the first entry wins.
    const int index = location_->findData(QString::fromStdString(state.selectedRegionId), kRegionIdRole);
    location_->setCurrentIndex(index);
    // A choice the service no longer lists (the menu bar can pick any) still reads as chosen.
    location_->setPlaceholderText(index < 0 ? QString::fromStdString(controller_->regionLabel(state.selectedRegionId))
                                            : QString());
  }

  // The server rows: Auto, then one per visual.
  std::vector<ServerVisual> rows{autoServerVisual()};
  for (ServerVisual& visual : buildServerVisuals(state.regions)) rows.push_back(std::move(visual));
  // Rebuilding throws away the items together with their check marks and the keyboard's current
  // row, so it happens only when some visual differs from those last shown.
  if (rows != shownRows_) {
    shownRows_ = rows;
    servers_->clear();
    for (const ServerVisual& visual : rows) {
      auto* item = new QListWidgetItem(servers_);
      item->setData(kRegionIdRole, QString::fromStdString(visual.regionId));
      item->setData(kItemDataTitle, QString::fromStdString(visual.title));
      item->setData(kItemDataSubtitle, QString::fromStdString(visual.subtitle));
      item->setData(kItemDataFlag, flagText(visual.flag));
      // The title and subtitle are joined for screen readers, "Title, Subtitle", or the title
      // alone when there is no subtitle, so no stray comma is spoken. The delegate draws from the
      // separate roles and ignores this text.
      const std::string spoken = visual.subtitle.empty() ? visual.title : visual.title + ", " + visual.subtitle;
      item->setData(Qt::AccessibleTextRole, QString::fromStdString(spoken));
      item->setText(QString::fromStdString(spoken));
      item->setSizeHint(QSize(0, scaledSize(kServerRowHeight)));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
  }
  // Fresh rows have no checked role, which reads as false and matches their Unchecked state, so
  // just the chosen row needs a write after a rebuild. Writing only on a difference avoids
  // needless repaints and change reports. Rows that share the chosen identifier are all marked.
  for (int i = 0; i < servers_->count(); ++i) {
    QListWidgetItem* item = servers_->item(i);
    const bool checked = item->data(kRegionIdRole).toString().toStdString() == state.selectedRegionId;
    if (item->data(kItemDataChecked).toBool() != checked) {
      item->setData(kItemDataChecked, checked);
      item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
  }
}

void HomeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // window() is asked on each show because the view may have been built before it was placed in
  // its final window, or moved to another since. The filter is taken off the old window first, so
  // only one window's activation is followed.
  QWidget* top = window();
  // Also when this view is the window itself (tests, screenshots).
  if (top != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = top;
    watchedWindow_->installEventFilter(this);
  }
}

bool HomeView::eventFilter(QObject* watched, QEvent* event) {
  // The window coming back to the front is this program's "application returns to the
  // foreground": pending sign-in callbacks are drained and the tunnel's state re-read.
  if (watched == watchedWindow_ && event->type() == QEvent::WindowActivate) run(controller_->handleResumeState());
  // The event is always passed on and not consumed here, so the window still handles its own
  // activation. The resume work only runs alongside it.
  return QWidget::eventFilter(watched, event);
}

}  // namespace brem::ui
