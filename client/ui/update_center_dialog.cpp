/*
 * Builds a dialog that reports the update state and offers what can be done about it. The
 * constructor reads the content once and lays out the matching widgets, so a later state needs a
 * new dialog. With an update on offer the second button runs the download callback and the dialog
 * stays open; otherwise that button closes it. Checking again and closing end the dialog with a
 * result code, leaving the work to whoever opened it. The helpers above the constructor give
 * labels, buttons and background their colours from the theme passed in.
 */
#include "client/ui/update_center_dialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/widgets.h"

namespace brem::ui {

namespace {

// Fill of the danger button style, the same in both themes.
constexpr QRgb kDeleteFill = 0xFFE86B22;

// Gives #AARRGGBB, which Qt style sheets read with its alpha, so translucent theme colours survive
// the trip through text.
QString colorName(const QColor& color) { return color.name(QColor::HexArgb); }

QPixmap bellPixmap(bool filled, const QColor& color, int size, qreal ratio) {
  // Allocated in device pixels but drawn in logical ones: size 22 at ratio 2 makes a 44-pixel
  // pixmap whose coordinates still run from 0 to 22. The ratio has to be set before the painter is
  // opened on it.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap's contents are undefined, so it is cleared before the antialiased edges are
  // blended in.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPainterPath bell;
  bell.moveTo(s * 0.2, s * 0.72);
  bell.cubicTo(s * 0.28, s * 0.62, s * 0.26, s * 0.5, s * 0.27, s * 0.42);
  bell.cubicTo(s * 0.29, s * 0.22, s * 0.4, s * 0.16, s * 0.5, s * 0.16);
  bell.cubicTo(s * 0.6, s * 0.16, s * 0.71, s * 0.22, s * 0.73, s * 0.42);
  bell.cubicTo(s * 0.74, s * 0.5, s * 0.72, s * 0.62, s * 0.8, s * 0.72);
  bell.closeSubpath();
  // The outline grows with the bell but stays at least 1.5 wide; size 22 gives about 1.83.
  QPen pen(color, std::max<qreal>(1.5, s / 12));
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
  painter.drawPath(bell);
  // The clapper is solid in both variants, so the brush is set again after an unfilled bell.
  painter.setBrush(color);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QPointF(s * 0.5, s * 0.82), s * 0.08, s * 0.08);
  return pixmap;
}

QLabel* bodyLabel(QWidget* parent, const QString& text, int size, QFont::Weight weight, const QColor& color) {
  auto* label = new QLabel(text, parent);
  label->setFont(themedFont(size, weight));
  label->setWordWrap(true);
  // Text such as release notes comes from outside this code; plain text shows any markup literally
  // instead of letting QLabel detect and render it.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colorName(color)));
  return label;
}

}  // namespace

QString formatCheckTime(WallTimePoint when) {
  // Whole milliseconds are what QDateTime takes; anything finer is dropped, and the result is
  // shown in the machine's local time zone.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(millis).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QPushButton* makeDialogButton(const QString& label, DialogButtonStyle style, const BremTheme& theme, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(38);
  button->setFont(themedFont(14, QFont::DemiBold));
  // These defaults are the text style, and the cases below override only what differs. The border
  // is transparent, not absent, so every style keeps the same 1px frame.
  QString fill = QStringLiteral("transparent");
  QString border = QStringLiteral("transparent");
  QString ink = colorName(theme.primary);
  switch (style) {
    case DialogButtonStyle::text:
      break;
    case DialogButtonStyle::outlined:
      border = colorName(theme.primary);
      break;
    case DialogButtonStyle::filled:
      fill = colorName(theme.primary);
      border = fill;
      ink = colorName(Qt::white);
      break;
    case DialogButtonStyle::danger:
      fill = colorName(QColor::fromRgba(kDeleteFill));
      border = fill;
      ink = colorName(Qt::white);
      break;
  }
  // The radius of 19px is half the minimum height of 38, which rounds the ends fully at that
  // height. %5 appears twice and both places receive the same disabled colour.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; color: %3; border-radius: "
                                       "19px; padding: 0 18px; }"
                                       "QPushButton:focus { border: 2px solid %4; }"
                                       "QPushButton:disabled { color: %5; border-color: %5; }")
                            .arg(fill, border, ink, colorName(op(theme.primary, 0.9)), colorName(op(theme.text, 0.35))));
  return button;
}

void styleDialog(QDialog* dialog, const BremTheme& theme) {
  // Starting from the dialog's current palette leaves the roles not set here as they were.
  QPalette palette = dialog->palette();
  QColor background = theme.card;
  background.setAlpha(255);
  // The card colour is translucent over the window's gradient; a dialog has nothing beneath.
  palette.setColor(QPalette::Window, theme.dark ? QColor::fromRgba(0xFF161A24) : QColor::fromRgba(0xFFFDFDFE));
  palette.setColor(QPalette::WindowText, theme.text);
  dialog->setPalette(palette);
  dialog->setAutoFillBackground(true);
}

UpdateCenterDialog::UpdateCenterDialog(const UpdateCenterContent& content, std::function<std::string()> onDownload,
                                       const BremTheme& theme, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(dialog_text::kUpdateCenterTitle));
  styleDialog(this, theme);
  setMinimumWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  auto* bell = new QLabel(this);
  const QColor bellColor = content.updateAvailable ? QColor::fromRgba(kUpdateBellColor) : theme.text;
  bell->setPixmap(bellPixmap(content.updateAvailable, bellColor, 22, devicePixelRatioF()));
  // The pixmap has no text of its own, so the accessible name carries the state that the bell's
  // fill and colour show.
  bell->setAccessibleName(content.updateAvailable ? QStringLiteral("Update available") : QStringLiteral("No update"));
  titleRow->addWidget(bell);
  titleRow->addWidget(bodyLabel(this, QString::fromUtf8(dialog_text::kUpdateCenterTitle), 18, QFont::Bold, theme.text), 1);
  column->addLayout(titleRow);

  // An update can be known without its version; the headline then ends with the "unknown" text in
  // place of a number.
  const QString headline =
      content.updateAvailable
          ? QString::fromUtf8(dialog_text::kUpdateAvailablePrefix) +
                QString::fromStdString(content.latestVersion.value_or(dialog_text::kUpdateVersionUnknown))
          : QString::fromUtf8(dialog_text::kUpToDate);
  headline_ = bodyLabel(this, headline, 15, QFont::Bold, theme.text);
  column->addWidget(headline_);
  installed_ = bodyLabel(this,
                         QString::fromUtf8(dialog_text::kInstalledVersionPrefix) +
                             QString::fromStdString(content.installedVersion),
                         14, QFont::Normal, theme.text);
  column->addWidget(installed_);
  // Without a recorded check the row is left out entirely, so lastChecked_ is assigned only when
  // there is a time to show.
  if (content.lastCheckedAt) {
    lastChecked_ = bodyLabel(this, QString::fromUtf8(dialog_text::kLastCheckedPrefix) + formatCheckTime(*content.lastCheckedAt),
                             12, QFont::Normal, theme.mutedText);
    column->addWidget(lastChecked_);
  }
  // Notes need both an available update and some text; otherwise neither the label nor its extra
  // spacing is added.
  if (content.updateAvailable && !content.releaseNotes.empty()) {
    notes_ = bodyLabel(this, QString::fromStdString(content.releaseNotes), 13, QFont::Normal, theme.text);
    column->addSpacing(4);
    column->addWidget(notes_);
  }

  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addStretch(1);
  checkAgain_ = makeDialogButton(QString::fromUtf8(dialog_text::kCheckAgain), DialogButtonStyle::text, theme, this);
  // Disabled while a check is already running, as it was when the dialog was built; nothing here
  // enables it later.
  checkAgain_->setEnabled(!content.checking);
  connect(checkAgain_, &QPushButton::clicked, this, [this] { done(kCheckAgain); });
  actions->addWidget(checkAgain_);
  if (content.updateAvailable) {
    second_ = makeDialogButton(QString::fromUtf8(dialog_text::kDownloadUpdate), DialogButtonStyle::filled, theme, this);
    failure_ = bodyLabel(this, QString(), 13, QFont::DemiBold, theme.text);
    failure_->setTextFormat(Qt::PlainText);
    failure_->setObjectName(QStringLiteral("download_failure"));
    failure_->hide();
    // Added before the actions row, so a failure appears above the buttons; while hidden it takes
    // no room in the layout.
    column->addWidget(failure_);
    connect(second_, &QPushButton::clicked, this, [this, onDownload = std::move(onDownload)] {
      // The callback runs synchronously inside the click, and an empty string means success. A
      // missing callback counts as success too. A retry that succeeds therefore clears and hides
      // the message left by an earlier failure.
      const QString failure = onDownload ? QString::fromStdString(onDownload()) : QString();
      failure_->setText(failure);
      failure_->setVisible(!failure.isEmpty());
      // Comes last, when the label already has its final text and visibility.
      announceMessage(failure_);
    });
  } else {
    second_ = makeDialogButton(QString::fromUtf8(dialog_text::kClose), DialogButtonStyle::filled, theme, this);
    connect(second_, &QPushButton::clicked, this, [this] { done(kClose); });
  }
  actions->addWidget(second_);
  column->addSpacing(6);
  column->addLayout(actions);
}

}  // namespace brem::ui
