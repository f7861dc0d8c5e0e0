#pragma once
// ToggleSwitch: an on/off switch (a 44 × 24 track with a round knob) that does not flip itself.
// A click or Space asks for the other value through `requested`; the owner decides and shows
// the outcome with setOn(), so a refused change never shows as made. For assistive technology
// it is a checkable button whose checked state is the shown value, described "on" or "off".

#include <QAbstractButton>

#include <functional>

#include "client/ui/theme.h"

namespace brem::ui {

class ToggleSwitch final : public QAbstractButton {
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);

  void setTheme(const BremTheme& theme);
  void setOn(bool on);
  [[nodiscard]] bool isOn() const { return isChecked(); }
  // Called with the value the user asked for.
  std::function<void(bool)> requested;

  [[nodiscard]] QSize sizeHint() const override { return {44, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}

 private:
  BremTheme theme_ = BremTheme::darkTheme();
};

}  // namespace brem::ui
