// A thousand connect/disconnect cycles through the real controller, channels, host handlers and
// tunnel manager on the simulated platform: open descriptors, threads and memory stay flat.
// The figures are printed; only flatness (with a tolerance) is asserted, never time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define BREM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREM_ASAN 1
#endif
#endif
#ifdef BREM_ASAN
// From the sanitizer's allocator interface (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "tests/client/app/support/home_harness.h"

namespace brem::testing {
namespace {

struct ProcessFigures {
  long descriptors = 0;
  long threads = 0;
  long residentKiB = 0;
  long long heapBytes = 0;  // live heap allocations
};

long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

ProcessFigures measure() {
  ProcessFigures figures;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++figures.descriptors;
  figures.threads = statusField("Threads");
  figures.residentKiB = statusField("VmRSS");
#ifdef BREM_ASAN
  figures.heapBytes = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  figures.heapBytes = static_cast<long long>(mallinfo2().uordblks);
#endif
  return figures;
}

void print(const char* when, const ProcessFigures& f) {
  std::printf("[CYCLES] %-5s descriptors=%ld threads=%ld rss_kib=%ld heap_bytes=%lld\n", when, f.descriptors, f.threads,
              f.residentKiB, f.heapBytes);
  std::fflush(stdout);
}

TEST(ConnectCycles, AThousandConnectsAndDisconnectsLeaveNothingBehind) {
  constexpr int kWarmUp = 20;
  constexpr int kCycles = 1000;
  HomeHarness h;
  HomeController& home = h.signedInHome();
  auto cycle = [&](int i) {
    runTask(h.loop, home.connectWireGuard());
    ASSERT_TRUE(home.state().connected) << "cycle " << i << ": " << home.state().message.value_or("");
    runTask(h.loop, home.disconnectWireGuard());
    ASSERT_FALSE(home.state().connected) << "cycle " << i << ": " << home.state().message.value_or("");
    // The fake service, the messenger and the simulated tunnel record what they were asked;
    // those records are the test's, not the program's.
    h.http.clearRequests();
    std::vector<std::string>().swap(h.clientMessenger.tunnelCalls);
    if (auto connection = h.connection()) connection->forgetProviderMessages();
  };
  // Caches, lazily made singletons and the first profile settle before the count starts.
  for (int i = 0; i < kWarmUp; ++i) {
    cycle(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const ProcessFigures start = measure();
  print("start", start);
  for (int i = 0; i < kCycles; ++i) {
    cycle(i);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const ProcessFigures end = measure();
  print("end", end);

  EXPECT_EQ(end.descriptors, start.descriptors);
  EXPECT_EQ(end.threads, start.threads);
  // A leak of even a few hundred bytes a cycle shows as hundreds of kilobytes here.
  EXPECT_LT(end.heapBytes - start.heapBytes, 256 * 1024);
#ifndef BREM_ASAN
  // Under AddressSanitizer freed memory sits in quarantine, so only the heap figure counts.
  EXPECT_LT(end.residentKiB - start.residentKiB, 8 * 1024);
#endif
  EXPECT_EQ(h.profiles().savedProfiles().size(), 1u);
}

}  // namespace
}  // namespace brem::testing
