// brem-vpn: the host program's executable. It answers the command line itself and loads the
// application (application.cpp, with the UI toolkit and the client library) only to run it, so
// that a command such as `brem-vpn status` costs a small process start, not the loading of
// every library the window needs.
//
// Usage: brem-vpn [URL], or brem-vpn [--json] COMMAND (see --help and command_line.cpp)
//   A URL (for example a "zoriver://" sign-in callback) is handed to the running instance when
//   there is one, otherwise delivered to this one once it has started.
// Environment: BREM_PLATFORM=simulated|linux chooses the operating-system layer (default:
// linux, tunnels through brem-tunneld; simulated only when asked for, and then the window
// title says so); QT_QPA_PLATFORM=offscreen runs without a
// display; ZORIVER_SMOKE_TEST=1 runs the unattended self-check and exits with its code;
// BREM_URL_OPENER replaces xdg-open for opening the sign-in portal (argument vector, no shell).
// BREM_SECRET_STORE=file keeps the tokens and the last tunnel configuration in the settings
// files instead of the desktop's keyring (secret_service_store.h).
// BREM_REPORT_FIRST_FRAME=1 writes "[ZORIVER] First frame: SCREEN at NS" to standard error when
// a screen (splash, login, home) first reaches the window, NS being the wall clock in
// nanoseconds since the epoch, for start-up measurements (bench/launch_figures.sh).

#include <dlfcn.h>

#include <filesystem>
#include <iostream>

#include "host/qt/command_line.h"
#include "host/qt/instance_command.h"
#include "runtime/build_settings.h"

#ifndef BREM_APP_MODULE
#define BREM_APP_MODULE "brem-vpn-app.so"
#endif
#ifndef BREM_APP_MODULE_INSTALL_DIR
#define BREM_APP_MODULE_INSTALL_DIR "../lib/brem-vpn"
#endif

namespace brem {
namespace {

int runCommandLine(const CommandLine& commandLine) {
  switch (commandLine.mode) {
    case CommandLine::Mode::help:
      std::cout << helpText();
      return 0;
    case CommandLine::Mode::version:
      std::cout << "brem-vpn " << BuildSettings::fromEnvironment().appVersion << "\n";
      return 0;
    case CommandLine::Mode::usageError:
      std::cerr << "brem-vpn: " << commandLine.error << " (see: brem-vpn --help)\n";
      return 2;
    case CommandLine::Mode::command:
      return runInstanceCommand(instanceSocketPath(), commandLine.words, commandLine.json);
    case CommandLine::Mode::run:
      break;
  }
  return 0;
}

// A relative module path is taken from the executable's folder: beside it in a build tree,
// in the private library folder of an installed (or relocated) tree.
std::filesystem::path applicationModulePath() {
  std::filesystem::path configured = BREM_APP_MODULE;
  if (configured.is_absolute()) return configured;
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  std::filesystem::path folder = error ? std::filesystem::path(".") : executable.parent_path();
  std::filesystem::path beside = folder / configured;
  if (std::filesystem::exists(beside, error)) return beside;
  return folder / BREM_APP_MODULE_INSTALL_DIR / configured;
}

int runApplication(int argc, char** argv) {
  std::filesystem::path path = applicationModulePath();
  // Lazy: the module and the libraries it brings bind a function on its first call instead of
  // all of them before the window can start (a fifth less loading time; Qt binds its own at
  // once anyway). The module is built with this executable, so nothing it calls is missing.
  void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    std::cerr << "brem-vpn: cannot load the application: " << dlerror() << "\n";
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(module, "bremVpnRunApplication"));
  if (!entry) {
    std::cerr << "brem-vpn: " << path.string() << " is not the BREM VPN application\n";
    return 1;
  }
  // The module stays loaded until the process ends: its objects may outlive this call in
  // exit handlers.
  return entry(argc, argv);
}

}  // namespace
}  // namespace brem

int main(int argc, char** argv) {
  brem::CommandLine commandLine = brem::parseCommandLine(argc, argv);
  if (commandLine.mode != brem::CommandLine::Mode::run) return brem::runCommandLine(commandLine);
  return brem::runApplication(argc, argv);
}
