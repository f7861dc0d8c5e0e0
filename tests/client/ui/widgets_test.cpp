// The pill button while something runs: it shows the spinner in place of its icon, keeps its
// label, ignores the mouse and the keys, and tells assistive technology it is busy.
#include "client/ui/widgets.h"
#include "tests/support/qt_application.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace brem::ui {
namespace {

class BremButtonTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApplication<QApplication>(); }

  // A shown button of a fixed size, so two of them paint comparable pictures.
  static std::unique_ptr<BremButton> button(Glyph icon, bool busy) {
    auto made = std::make_unique<BremButton>(QStringLiteral("Connect"), BremButton::Kind::primary, icon);
    made->resize(160, 44);
    made->setBusy(busy);
    made->show();
    return made;
  }
  static QImage picture(BremButton& button) { return button.grab().toImage(); }
};

TEST_F(BremButtonTest, BusyShowsTheSpinnerInPlaceOfTheIconAndKeepsTheLabel) {
  auto idlePlay = button(Glyph::play, false);
  auto idleStop = button(Glyph::stop, false);
  auto busyPlay = button(Glyph::play, true);
  auto busyStop = button(Glyph::stop, true);
  ASSERT_NE(picture(*idlePlay), picture(*idleStop)) << "the icons differ while idle";
  // Both spinners are at their first angle: no icon shows through, whichever it is.
  EXPECT_EQ(picture(*busyPlay), picture(*busyStop));
  EXPECT_NE(picture(*busyPlay), picture(*idlePlay));
  EXPECT_EQ(busyPlay->text(), "Connect");
  EXPECT_EQ(busyPlay->accessibleName(), "Connect");
}

TEST_F(BremButtonTest, BusyIgnoresPressesAndSaysSoToScreenReaders) {
  auto connect = button(Glyph::play, false);
  int presses = 0;
  QObject::connect(connect.get(), &QAbstractButton::clicked, [&presses] { ++presses; });
  auto pressEveryWay = [&connect] {
    QTest::mouseClick(connect.get(), Qt::LeftButton);
    connect->setFocus();
    QTest::keyClick(connect.get(), Qt::Key_Space);
    QTest::keyClick(connect.get(), Qt::Key_Return);
    QTest::keyClick(connect.get(), Qt::Key_Enter);
  };
  connect->setBusy(true);
  pressEveryWay();
  EXPECT_EQ(presses, 0);
  QAccessibleInterface* reading = QAccessible::queryAccessibleInterface(connect.get());
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->role(), QAccessible::Button);
  EXPECT_EQ(reading->text(QAccessible::Name), "Connect");
  EXPECT_TRUE(reading->state().disabled);
  EXPECT_EQ(reading->text(QAccessible::Description), kBusyDescription);

  connect->setBusy(false);
  EXPECT_FALSE(reading->state().disabled);
  EXPECT_EQ(reading->text(QAccessible::Description), "");
  pressEveryWay();
  EXPECT_EQ(presses, 4);
}

// Busy and the screen's own block are two reasons to be disabled: either one alone keeps it so.
TEST_F(BremButtonTest, EnabledOnlyWhenNeitherBusyNorBlocked) {
  struct Step {
    bool busy;
    bool blocked;
    bool enabled;
  };
  // Walked in order, so each reason is lifted while the other still holds.
  const Step steps[] = {
      {true, false, false}, {true, true, false}, {false, true, false}, {false, false, true},
      {false, true, false}, {true, true, false}, {true, false, false}, {false, false, true},
  };
  auto reset = button(Glyph::wifiOff, false);
  for (const Step& step : steps) {
    reset->setBusy(step.busy);
    reset->setBlocked(step.blocked);
    EXPECT_EQ(reset->isEnabled(), step.enabled) << "busy " << step.busy << ", blocked " << step.blocked;
  }
}

}  // namespace
}  // namespace brem::ui
