#pragma once
// SleepWatch: follows systemd-logind's PrepareForSleep signal on the system bus (sd-bus; the
// bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the standard socket) and tells its
// handler when the machine is about to sleep and when it has woken.
//
// Only logind may say so: a signal counts when its sender is the current owner of
// org.freedesktop.login1, which the watch asks the bus for at connect and follows through the
// bus's NameOwnerChanged. On the real system bus only logind may own that name; any other
// process can send a signal of that name and interface, and would otherwise make the service
// act as if the machine had slept.
//
// The bus is optional: a service without one (a container, an early boot, a restart of the
// bus) runs as before, without following sleep. It says so once, tries again every
// `retryMs`, and says when the bus is back.
//
// The watch never blocks: every call to the bus is asynchronous, and the loop polls
// `descriptor()` for `events()` and calls `process` when it is ready or `dueMs` has come.
// Threading: the service's one thread; the handler runs inside `process`.

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brem::tunneld {

enum class SleepPhase { sleeping, awake };

// Whether a PrepareForSleep from `sender` speaks for logind, whose name `owner` owns now
// (empty: nobody does). Pure.
[[nodiscard]] bool fromLogind(std::string_view sender, std::string_view owner);

class SleepWatch {
 public:
  using Handler = std::function<void(SleepPhase)>;
  // Times on the loop's steady clock, in milliseconds.
  using Clock = std::function<std::int64_t()>;

  SleepWatch(Handler handler, Clock clock, std::int64_t retryMs = 30000);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // The bus connection's descriptor, or -1 while there is none.
  [[nodiscard]] int descriptor() const;
  [[nodiscard]] short events() const;
  // When `process` is due without the descriptor turning ready (a timeout of the bus or the
  // next connection attempt); INT64_MAX when never.
  [[nodiscard]] std::int64_t dueMs() const;
  // Connects when due, reads what the bus sent and runs the handler for each signal that
  // counts. Never throws.
  void process();

  // logind's name as the watch knows its owner now (empty: nobody); for the log and tests.
  [[nodiscard]] const std::string& logindOwner() const { return owner_; }

 private:
  void connect();
  void disconnect(const std::string& why);
  static int onPrepareForSleep(::sd_bus_message* message, void* self, ::sd_bus_error* error);
  static int onOwnerChanged(::sd_bus_message* message, void* self, ::sd_bus_error* error);
  static int onOwnerAnswer(::sd_bus_message* message, void* self, ::sd_bus_error* error);

  Handler handler_;
  Clock clock_;
  std::int64_t retryMs_;
  sd_bus* bus_ = nullptr;
  std::int64_t nextAttemptMs_ = 0;
  std::string owner_;
  bool complained_ = false;
  std::int64_t lastIgnoredLogMs_ = -1;
};

}  // namespace brem::tunneld
