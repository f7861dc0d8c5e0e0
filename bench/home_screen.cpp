// Home-screen figures, printed: idle CPU with the window hidden and with the home screen shown
// (globe pulsing), beside a bare Qt window repainting a 180-pixel painter at 60 frames per
// second in the same run; resident memory with the home screen shown and the map loaded; and
// the time from creating the home screen over a stored, valid session to its first dashboard
// frame. The client runs in memory (scripted service, host answering the tunnel status); the
// status sync runs every second as in the program.
//
// Usage: QT_QPA_PLATFORM=offscreen home_screen [SECONDS per phase, default 60]
// BREM_BENCH_PULSE_FPS="30 60" adds one home-shown phase per pulse frame rate listed.
// CPU is the process's CPU time (user + system, as /proc/self/stat counts it) over wall time.
// Figures from a sanitizer build are inflated (CPU and memory); compare within one run;
// bench/globe_figures.sh runs it several times and prints medians.

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QRadialGradient>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "client/ui/globe_panel.h"
#include "client/ui/home_view.h"
#include "tools/screenshots/screenshots.h"
#include "client/ui/widgets.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

// Runs the Qt loop for `seconds` of wall time and returns the share of one core used.
double corePercentOver(int seconds) {
  const double before = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTimer::singleShot(seconds * 1000, [] { QApplication::exit(0); });
  QApplication::exec();
  return 100.0 * (cpuSeconds() - before) / (wall.elapsed() / 1000.0);
}

// The reference: a plain painter of the globe's size, repainted 60 times a second.
class BarePainter final : public QWidget {
 public:
  BarePainter() {
    resize(180, 180);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      phase_ = (phase_ + 1) % 93;
      update();
    });
    timer_.start(1000 / 60);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient fill(QPointF(63, 63), 112);
    fill.setColorAt(0, QColor(0x1B, 0x2B, 0x44));
    fill.setColorAt(1, QColor(0x0A, 0x0F, 0x1A));
    painter.setBrush(fill);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(0, 0, 180, 180));
    painter.setBrush(QColor(0, 208, 132));
    painter.drawEllipse(QPointF(90, 90), 5.5 + phase_ / 10.0, 5.5 + phase_ / 10.0);
  }

 private:
  QTimer timer_;
  int phase_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace brem;
  const auto started = std::chrono::steady_clock::now();
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

  // Launch → first dashboard frame, over a stored, valid session.
  ui::InMemoryHome memory;
  const auto viewStart = std::chrono::steady_clock::now();
  std::unique_ptr<ui::HomeView> owned = memory.makeView();
  ui::HomeView* view = owned.release();
  ui::GradientScaffold window(view);
  window.resize(900, 600);
  bool painted = false;
  struct FirstFrame final : QObject {
    bool* seen;
    explicit FirstFrame(bool* flag) : seen(flag) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) *seen = true;
      return false;
    }
  } watcher(&painted);
  view->dashboard()->installEventFilter(&watcher);
  window.show();
  while (!painted) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const auto firstFrame = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("first dashboard frame: %.1f ms after the home view was created (%.1f ms after main)\n",
              ms(firstFrame - viewStart), ms(firstFrame - started));

  // The status sync every second, as the program's loop would run it.
  QTimer sync;
  QObject::connect(&sync, &QTimer::timeout, [&memory] { memory.loop.fastForwardBy(std::chrono::seconds(1)); });
  sync.start(1000);
  memory.loop.runUntilIdle();
  QApplication::processEvents();
  // Wait for the map, which arrives on the turn after the first frame.
  for (int i = 0; i < 100 && !view->globePanel()->canvas()->hasTexture(); ++i) QApplication::processEvents();

  std::printf("phase length: %d s\n", seconds);
  const double shown = corePercentOver(seconds);
  std::printf("home shown, globe pulsing:      %6.2f %% of one core\n", shown);
  if (const char* rates = std::getenv("BREM_BENCH_PULSE_FPS")) {
    std::istringstream list(rates);
    for (int fps = 0; list >> fps;) {
      view->globePanel()->canvas()->setPulseFramesPerSecond(fps);
      std::printf("home shown, pulse at %3d fps:   %6.2f %% of one core\n", fps, corePercentOver(seconds));
    }
    view->globePanel()->canvas()->setPulseFramesPerSecond(ui::kGlobePulseFps);
  }
  std::printf("resident memory, home shown:    %6.1f MB (map %s)\n", residentKilobytes() / 1024.0,
              view->globePanel()->canvas()->hasTexture() ? "loaded" : "absent");
  window.hide();
  const double hidden = corePercentOver(seconds);
  std::printf("window hidden (sync only):      %6.2f %% of one core\n", hidden);

  sync.stop();
  BarePainter bare;
  bare.show();
  const double reference = corePercentOver(seconds);
  std::printf("bare 180 px painter at 60 fps:  %6.2f %% of one core\n", reference);
  bare.hide();
  window.show();
  delete view;
  return 0;
}
