#pragma once
// The Qt application object a test needs, made one way everywhere. `App` is QCoreApplication,
// QGuiApplication or QApplication, whichever the code under test needs; the caller includes
// its header.

#include <QCoreApplication>
#include <QtGlobal>

namespace brem::testing {

// The one application of the whole test program, for view tests: made by the first test that
// asks, on the offscreen platform (the tests never need a display), and kept until the process
// ends, as a program's own application is. Later calls find it and do nothing.
template <typename App>
void ensureApplication() {
  if (QCoreApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "brem-tests";
  static char* argv[] = {name, nullptr};
  new App(argc, argv);  // lives until the process ends
}

// An application for the length of one test, for tests that run Qt's event loop themselves
// (the program's own loop, sockets, timers). The arguments live as long as the application,
// as Qt requires.
template <typename App>
class ScopedApplication {
 public:
  ScopedApplication() : app_(argc_, argv_) {}
  ScopedApplication(const ScopedApplication&) = delete;
  ScopedApplication& operator=(const ScopedApplication&) = delete;

  App& operator*() { return app_; }
  App* operator->() { return &app_; }

 private:
  int argc_ = 1;
  char name_[16] = "brem-tests";
  char* argv_[2] = {name_, nullptr};
  App app_;
};

}  // namespace brem::testing
