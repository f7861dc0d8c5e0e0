#pragma once
// The shared building blocks of the screens: the gradient background (GradientScaffold), the
// framed card (Panel), the pill button (BremButton) with its busy spinner, the spinner itself,
// the two logos and the tonal icon button. All paint themselves with QPainter from the theme
// they were last given (`setTheme`), so a theme switch is one call per widget.

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

#include "client/ui/theme.h"

class QLabel;

namespace brem::ui {

// The small pictures the screens use, painted rather than loaded.
enum class Glyph {
  none, login, wifiOff, lightMode, darkMode, account,
  // The home screen's.
  play, stop, refresh, bell, settings, help, logout, check, unlock
};
void paintGlyph(QPainter& painter, const QRectF& box, Glyph glyph, const QColor& color);

// "brem_vpn_logo" (the login header) and "brem_vpn_logo_loading" (the splash).
enum class LogoKind { standard, loading };
void paintLogo(QPainter& painter, const QRectF& box, LogoKind kind);

class Spinner final : public QWidget {
 public:
  Spinner(int size, qreal strokeWidth, QWidget* parent = nullptr);
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  qreal stroke_;
  QColor color_ = Qt::white;
  QTimer timer_;
  int angle_ = 0;
};

class LogoWidget final : public QWidget {
 public:
  LogoWidget(LogoKind kind, int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  LogoKind kind_;
};

// Draws the window background and two soft radial glows, then its single child on top.
class GradientScaffold final : public QWidget {
 public:
  explicit GradientScaffold(QWidget* child, QWidget* parent = nullptr);
  void setTheme(const BremTheme& theme);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

// A card with corner radius 18 and a one-pixel border; `margin` is the inner margin.
// Tells assistive technology that `label` now shows a message it should read out (an alert
// event; the label's accessible name is the text). Nothing when the text is empty.
void announceMessage(QLabel* label);

class Panel final : public QWidget {
 public:
  Panel(int margin, QWidget* parent = nullptr);
  void setTheme(const BremTheme& theme);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

// The pill button: spinner (16, stroke 2) and a 10 gap while busy, else the icon (18) and an 8
// gap, then the semi-bold label cut with an ellipsis. Busy disables it and keeps its label; its
// accessible description says kBusyDescription meanwhile. Keyboard: Space/Enter.
inline constexpr const char* kBusyDescription = "Busy";
class BremButton final : public QAbstractButton {
 public:
  enum class Kind { primary, secondary };
  BremButton(QString label, Kind kind, Glyph icon, QWidget* parent = nullptr);

  void setTheme(const BremTheme& theme);
  void setBusy(bool busy);
  [[nodiscard]] bool isBusy() const { return busy_; }
  void setGlyph(Glyph icon);
  // Disabled for another reason than busy (the screen's own rule).
  void setBlocked(bool blocked);
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void updateEnabled();

  Kind kind_;
  Glyph icon_;
  BremTheme theme_ = BremTheme::darkTheme();
  bool busy_ = false;
  bool blocked_ = false;
  QTimer spinnerTimer_;
  int spinnerAngle_ = 0;
};

// A 34 × 34 round button tinted with the primary colour, showing one glyph.
class TonalIconButton final : public QAbstractButton {
 public:
  TonalIconButton(Glyph glyph, QWidget* parent = nullptr);
  void setGlyph(Glyph glyph);
  void setTheme(const BremTheme& theme);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Glyph glyph_;
  BremTheme theme_ = BremTheme::darkTheme();
};

}  // namespace brem::ui
