#include "provider/sleep_watch.h"

#include <systemd/sd-bus.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace brem::tunneld {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.login1'";
// Signals handled per call, so a bus that floods the service cannot hold its loop.
constexpr int kMessagesPerTurn = 64;

}  // namespace

bool fromLogind(std::string_view sender, std::string_view owner) {
  // Unique names start with ':' and the bus stamps the sender itself: a match on the unique
  // name is a match on the connection that owns logind's name.
  return !owner.empty() && owner.front() == ':' && sender == owner;
}

SleepWatch::SleepWatch(Handler handler, Clock clock, std::int64_t retryMs)
    : handler_(std::move(handler)), clock_(std::move(clock)), retryMs_(retryMs) {}

SleepWatch::~SleepWatch() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

int SleepWatch::descriptor() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }

short SleepWatch::events() const {
  if (bus_ == nullptr) return 0;
  int events = sd_bus_get_events(bus_);
  return static_cast<short>(events > 0 ? events : 0);
}

std::int64_t SleepWatch::dueMs() const {
  if (bus_ == nullptr) return nextAttemptMs_;
  std::uint64_t usec = 0;
  if (sd_bus_get_timeout(bus_, &usec) <= 0 || usec == UINT64_MAX) return INT64_MAX;
  // sd-bus times are CLOCK_MONOTONIC, as the loop's steady clock is.
  return static_cast<std::int64_t>((usec + 999) / 1000);
}

void SleepWatch::connect() {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    disconnect(std::string("the system bus cannot be reached: ") + std::strerror(-result));
    return;
  }
  bus_ = bus;
  owner_.clear();
  // No sender in the match: the bus would filter by name, but the check that counts is ours,
  // against the owner we follow (fromLogind).
  result = sd_bus_match_signal_async(bus_, nullptr, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", &SleepWatch::onPrepareForSleep, nullptr, this);
  if (result >= 0) {
    result = sd_bus_add_match_async(bus_, nullptr, kOwnerChangedRule, &SleepWatch::onOwnerChanged, nullptr, this);
  }
  // Asked after the matches are on their way, so no change of owner falls between the two.
  if (result >= 0) {
    result = sd_bus_call_method_async(bus_, nullptr, kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner",
                                      &SleepWatch::onOwnerAnswer, this, "s", kLogind);
  }
  if (result < 0) disconnect(std::string("the system bus refused the watch: ") + std::strerror(-result));
}

void SleepWatch::disconnect(const std::string& why) {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  owner_.clear();
  nextAttemptMs_ = clock_() + retryMs_;
  if (!complained_) {
    std::fprintf(stderr, "brem-tunneld: %s; sleep and wake are not followed until it is back (tried every %lld s)\n",
                 why.c_str(), static_cast<long long>(retryMs_ / 1000));
    complained_ = true;
  }
}

void SleepWatch::process() {
  if (bus_ == nullptr) {
    if (clock_() < nextAttemptMs_) return;
    connect();
    if (bus_ == nullptr) return;
  }
  for (int handled = 0; handled < kMessagesPerTurn; ++handled) {
    int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      disconnect(std::string("the system bus connection ended: ") + std::strerror(-result));
      return;
    }
    if (result == 0) break;
  }
}

int SleepWatch::onOwnerAnswer(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watch = static_cast<SleepWatch*>(self);
  const char* owner = nullptr;
  if (sd_bus_message_is_method_error(message, nullptr) || sd_bus_message_read(message, "s", &owner) < 0) {
    owner = nullptr;  // nobody owns logind's name (yet): no signal counts until someone does
  }
  // The bus answers in order: a NameOwnerChanged that came before this answer is already in
  // it, one that comes after is newer.
  watch->owner_ = owner != nullptr ? owner : "";
  std::fprintf(stderr, "brem-tunneld: following sleep and wake on the system bus (%s %s)\n", kLogind,
               watch->owner_.empty() ? "has no owner yet" : ("is " + watch->owner_).c_str());
  watch->complained_ = false;
  return 0;
}

int SleepWatch::onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watch = static_cast<SleepWatch*>(self);
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr || std::strcmp(sender, kBusDriver) != 0) return 0;
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || std::strcmp(name, kLogind) != 0) return 0;
  watch->owner_ = after != nullptr ? after : "";
  return 0;
}

int SleepWatch::onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watch = static_cast<SleepWatch*>(self);
  const char* sender = sd_bus_message_get_sender(message);
  if (!fromLogind(sender != nullptr ? sender : "", watch->owner_)) {
    // Any local user may send signals on the system bus: at most one line a minute of it.
    const std::int64_t now = watch->clock_();
    if (watch->lastIgnoredLogMs_ < 0 || now - watch->lastIgnoredLogMs_ >= 60000) {
      watch->lastIgnoredLogMs_ = now;
      std::fprintf(stderr, "brem-tunneld: ignored a PrepareForSleep from %s, which does not own %s\n",
                   sender != nullptr ? sender : "(no sender)", kLogind);
    }
    return 0;
  }
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  watch->handler_(sleeping != 0 ? SleepPhase::sleeping : SleepPhase::awake);
  return 0;
}

}  // namespace brem::tunneld
