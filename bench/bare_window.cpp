// The yardstick for brem-vpn's start-up: the least a Qt Widgets program does to show a window of
// the same size with one line of text. It reports its first frame the way brem-vpn does under
// BREM_REPORT_FIRST_FRAME=1, so bench/launch_figures.sh measures both the same way.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace {

class Window final : public QWidget {
 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (reported_) return;
    reported_ = true;
    QTimer::singleShot(0, this, [] {
      auto now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
      std::fprintf(stderr, "[ZORIVER] First frame: bare at %lld\n", static_cast<long long>(now.count()));
      std::fflush(stderr);
    });
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Window window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Sign in", &window), 0, Qt::AlignCenter);
  window.setFixedSize(900, 600);
  window.show();
  return QApplication::exec();
}
