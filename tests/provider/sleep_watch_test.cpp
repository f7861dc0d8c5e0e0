// SleepWatch on a private dbus-daemon (its own configuration, in a temporary folder): the
// watch reaches it through DBUS_SYSTEM_BUS_ADDRESS as the service does, and connections of the
// test's own play logind and a stranger. Skips when dbus-daemon is not installed.
#include "provider/sleep_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace brem::tunneld {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A dbus-daemon that lets everyone own and send anything; stopped with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& socket) : socket_(socket) {
    std::filesystem::path config = socket.parent_path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <listen>unix:path="
                          << socket.string()
                          << "</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n</busconfig>\n";
    pid_ = spawnProcess({kDaemon, "--nofork", "--nopidfile", "--config-file=" + config.string()}, {});
    (void)testing::eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(5),
                              std::chrono::milliseconds(20));
  }
  ~PrivateBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] bool up() const { return std::filesystem::exists(socket_); }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = 0;
};

// A connection of the test's own: may take a name and send PrepareForSleep.
class BusPeer {
 public:
  explicit BusPeer(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    started_ = sd_bus_start(bus_) >= 0;
  }
  ~BusPeer() { sd_bus_flush_close_unref(bus_); }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  [[nodiscard]] bool started() const { return started_; }
  bool own(const char* name) { return sd_bus_request_name(bus_, name, 0) >= 0; }
  void emit(bool sleeping) {
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       static_cast<int>(sleeping));
    sd_bus_flush(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
  bool started_ = false;
};

class SleepWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDaemon, X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon (Debian: dbus)";
    socket_ = dir_.path() / "system_bus_socket";
    address_ = "unix:path=" + socket_.string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  std::unique_ptr<SleepWatch> makeWatch() {
    return std::make_unique<SleepWatch>([this](SleepPhase phase) { phases_.push_back(phase); },
                                        [this] { return now_; }, 30000);
  }
  // Runs the watch as the service's loop does until `done` or `ms` have passed.
  template <typename Done>
  bool pump(SleepWatch& watch, Done done, int ms = 5000) {
    const std::int64_t end = steadyMs() + ms;
    while (steadyMs() < end) {
      watch.process();
      if (done()) return true;
      if (watch.descriptor() >= 0) {
        pollfd fd{watch.descriptor(), watch.events(), 0};
        poll(&fd, 1, 20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return done();
  }

  ::brem::testing::TempDir dir_;
  std::filesystem::path socket_;
  std::string address_;
  std::int64_t now_ = 0;
  std::vector<SleepPhase> phases_;
};

TEST_F(SleepWatchTest, OnlyTheOwnerOfLogindsNameIsHeard) {
  PrivateBus bus(socket_);
  ASSERT_TRUE(bus.up());
  auto watch = makeWatch();
  BusPeer stranger(address_);
  ASSERT_TRUE(stranger.started());
  // Before anyone owns the name, nobody speaks for logind.
  ASSERT_TRUE(pump(*watch, [&] { return watch->descriptor() >= 0; }));
  stranger.emit(true);
  EXPECT_FALSE(pump(*watch, [&] { return !phases_.empty(); }, 300));

  BusPeer logind(address_);
  ASSERT_TRUE(logind.started());
  ASSERT_TRUE(logind.own("org.freedesktop.login1"));
  ASSERT_TRUE(pump(*watch, [&] { return !watch->logindOwner().empty(); }));
  // Same path, interface, member and argument, from the wrong connection: ignored.
  stranger.emit(true);
  EXPECT_FALSE(pump(*watch, [&] { return !phases_.empty(); }, 300));
  logind.emit(true);
  logind.emit(false);
  ASSERT_TRUE(pump(*watch, [&] { return phases_.size() >= 2; }));
  EXPECT_EQ(phases_, (std::vector<SleepPhase>{SleepPhase::sleeping, SleepPhase::awake}));
}

TEST_F(SleepWatchTest, NoBusIsNotFatalAndTheWatchConnectsOnceOneIsThere) {
  auto watch = makeWatch();
  watch->process();
  EXPECT_EQ(watch->descriptor(), -1);
  EXPECT_EQ(watch->dueMs(), 30000);  // the next attempt, not a busy loop

  PrivateBus bus(socket_);
  ASSERT_TRUE(bus.up());
  watch->process();
  EXPECT_EQ(watch->descriptor(), -1);  // not due yet
  now_ = 30000;
  BusPeer logind(address_);
  ASSERT_TRUE(logind.started());
  ASSERT_TRUE(logind.own("org.freedesktop.login1"));
  ASSERT_TRUE(pump(*watch, [&] { return !watch->logindOwner().empty(); }));
  logind.emit(false);
  ASSERT_TRUE(pump(*watch, [&] { return !phases_.empty(); }));
  EXPECT_EQ(phases_, std::vector<SleepPhase>{SleepPhase::awake});
}

}  // namespace
}  // namespace brem::tunneld
