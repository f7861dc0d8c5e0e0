// The command line's client of the instance socket against a stand-in instance that answers
// one connection as scripted: the exit code and the printed text follow the answer, and an
// instance that fails to answer properly is reported, never taken for success.
#include "host/qt/instance_command.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/raw_sockets.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

// Listens on `path`, reads one request line into `received` (complete once this is gone),
// writes `answer` and closes.
class ScriptedInstance {
 public:
  ScriptedInstance(const std::filesystem::path& path, std::string answer, std::string& received) : received_(received) {
    listener_ = testing::listenUnix(path, 1);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      char c = 0;
      while (::read(peer, &c, 1) == 1 && c != '\n') received_ += c;
      if (!answer.empty()) {
        EXPECT_EQ(::write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      }
      ::close(peer);
    });
  }
  ~ScriptedInstance() {
    thread_.join();
    ::close(listener_);
  }
 private:
  std::string& received_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(InstanceCommandTest, ExitCodeAndTextFollowTheAnswer) {
  struct Case {
    std::string answer;
    bool json;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"{\"exitCode\":0,\"message\":\"not connected\",\"data\":{\"connected\":false}}\n", false, 0, "not connected\n"},
      {"{\"exitCode\":0,\"message\":\"not connected\",\"data\":{\"connected\":false}}\n", true, 0,
       "{\"connected\":false}\n"},
      {"{\"exitCode\":1,\"message\":\"Sign in required.\",\"data\":{}}\n", false, 1, ""},
      // Closed without a word, half a line, not JSON, no exit code: a failure, not a success.
      {"", false, 1, ""},
      {"{\"exitCode\":0", false, 1, ""},
      {"hello\n", false, 1, ""},
      {"{\"message\":\"ok\"}\n", false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::TempDir dir;
    auto path = dir.path() / "instance.sock";
    int code = 0;
    std::string received;
    ::testing::internal::CaptureStdout();
    {
      ScriptedInstance instance(path, c.answer, received);
      code = runInstanceCommand(path, {"connect", "europe-west3"}, c.json);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(received, "{\"command\":[\"connect\",\"europe-west3\"]}");
  }
}

TEST(InstanceCommandTest, NoInstanceAndOversizedCommands) {
  testing::TempDir dir;
  EXPECT_EQ(runInstanceCommand(dir.path() / "instance.sock", {"status"}, false), kNoRunningInstance);
  // A path longer than a socket address can hold cannot name a running instance either.
  EXPECT_EQ(runInstanceCommand(dir.path() / std::string(200, 'x'), {"status"}, false), kNoRunningInstance);
  auto path = dir.path() / "big.sock";
  std::string received;
  ScriptedInstance instance(path, "", received);
  EXPECT_EQ(runInstanceCommand(path, {"open", std::string(kInstanceMessageMaxBytes, 'u')}, false), 2);
}

}  // namespace
}  // namespace brem
