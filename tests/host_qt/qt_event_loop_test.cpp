// The loop contract on the Qt-driven loop of the host program.
#include "host/qt/qt_event_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <climits>

#include "tests/support/event_loop_contract.h"
#include "tests/support/qt_application.h"

namespace brem::testing {
namespace {

struct QtLoopDriver {
  static constexpr bool kVirtualTime = false;
  ScopedApplication<QCoreApplication> application;
  QtEventLoop loop;

  bool runUntil(const std::function<bool()>& done, Duration limit) {
    TimePoint deadline = loop.now() + limit;
    // Wakes the wait below when nothing else would.
    // A guard that fired a little early (timers round) is armed again for what is left, so the
    // wait can never block past the deadline with nothing else due.
    QTimer guard;
    guard.setSingleShot(true);
    guard.setTimerType(Qt::PreciseTimer);
    while (!done()) {
      TimePoint now = loop.now();
      if (now >= deadline) return false;
      if (!guard.isActive()) {
        guard.start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()) + 1);
      }
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

  void expectNextWakeAfter(Duration delay) {
    const QTimer& timer = loop.timerForTesting();
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.timerType(), Qt::PreciseTimer) << "a coarse timer may fire up to 5 % early";
    auto expected = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    if (expected >= INT_MAX) {
      EXPECT_EQ(timer.interval(), INT_MAX);
    } else {
      EXPECT_LE(timer.interval(), expected + 1);
      EXPECT_GE(timer.interval(), expected - 100);
    }
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Qt, EventLoopContract, ::testing::Types<QtLoopDriver>);

TEST(QtEventLoopTest, PostsMadeWhileTheLoopIsDestroyedAreDropped) {
  ScopedApplication<QCoreApplication> application;
  // A queued task whose destruction posts again, as a dropped completer does.
  class PostsWhenDropped {
   public:
    PostsWhenDropped(QtEventLoop& loop, bool& ran) : loop_(loop), ran_(ran) {}
    ~PostsWhenDropped() {
      loop_.post([&ran = ran_] { ran = true; });
    }

   private:
    QtEventLoop& loop_;
    bool& ran_;
  };
  bool ran = false;
  {
    QtEventLoop loop;
    auto dropped = std::make_shared<PostsWhenDropped>(loop, ran);
    loop.postDelayed(std::chrono::hours(1), [dropped] {});
    dropped.reset();
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brem::testing
