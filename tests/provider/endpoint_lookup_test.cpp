// The endpoint's name lookup, which the service makes inside its loop with a deadline: a name
// that resolves gives its IPv4 address first, a literal is taken as it is, a name that does
// not resolve fails the start with the name in the message, and a resolver that never answers
// costs the deadline, not the resolver's own time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "provider/wireguard_engine.h"

namespace brem::tunneld {
namespace {

TEST(EndpointLookupTest, NamesResolveLiteralsPassAndUnknownNamesFailWithTheName) {
  EXPECT_EQ(resolveEndpoint(WgEndpoint{"localhost", 51820}), "127.0.0.1:51820");
  EXPECT_EQ(resolveEndpoint(WgEndpoint{"2001:db8::1", 443}), "[2001:db8::1]:443");
  try {
    (void)resolveEndpoint(WgEndpoint{"brem-test.invalid", 51820});
    FAIL() << "a name under .invalid resolved";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("brem-test.invalid"), std::string::npos) << error.what();
  }
}

// Runs in a child with its own network and mount namespaces: a resolver at 127.0.0.1:53 that
// takes queries and never answers, named by a private resolv.conf over the real one.
// Exit codes: 0 gave up within the bound, 1 resolved, 2 took the resolver's whole time, 77 set-up refused.
int lookUpAgainstSilentResolver(const std::string& resolvConf) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 77;
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return 77;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return 77;
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 77;
  auto started = std::chrono::steady_clock::now();
  try {
    (void)resolveEndpoint(WgEndpoint{"endpoint.brem-test.example", 51820}, std::chrono::milliseconds(300));
    return 1;
  } catch (const std::runtime_error&) {
  }
  // The resolver alone would wait 2 attempts of 5 s.
  return std::chrono::steady_clock::now() - started < std::chrono::seconds(4) ? 0 : 2;
}

TEST(EndpointLookupTest, ASilentResolverCostsTheDeadlineNotItsOwnTimeOuts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network and mount namespace";
  char folder[] = "/tmp/brem-lookup-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string resolvConf = std::string(folder) + "/resolv.conf";
  {
    int fd = open(resolvConf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(lookUpAgainstSilentResolver(resolvConf));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  unlink(resolvConf.c_str());
  rmdir(folder);
  ASSERT_TRUE(WIFEXITED(status)) << "the lookup child died";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "namespaces are refused here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 1 ? "a name resolved with a silent resolver"
                                                                  : "the lookup outlived its deadline");
}

}  // namespace
}  // namespace brem::tunneld
