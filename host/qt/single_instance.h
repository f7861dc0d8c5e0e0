#pragma once
// SingleInstance: one running host per user. A second launch hands its URL (from the desktop's
// "x-scheme-handler/zoriver" entry: `brem-vpn %u`) to the running instance over a Unix socket
// in the user's private runtime directory and exits; the running instance delivers it like any
// URL event.
//
// The socket lives at $XDG_RUNTIME_DIR/brem-vpn/instance.sock inside a 0700 directory, and the
// peer's user id is checked (SO_PEERCRED) on every connection, so no other user can inject a
// sign-in callback. A message is one line of at most 64 KiB: the URL, or nothing to ask the
// running instance to come to the front, or a command of the command line as a JSON object
// {"command": ["connect", "europe-west3"]}, answered with one JSON line
// {"exitCode": n, "message": text, "data": {...}}. A command line that is not such an object
// is answered with exit code 2 and nothing else happens.
//
// Plain sockets under QSocketNotifier rather than Qt's network module: that module and the
// libraries it brings (proxy discovery, Kerberos) cost every start a megabyte and a few
// milliseconds for one local socket.
//
// A connection that has not sent a whole line within kMessageDeadline of connecting (or of its
// previous line) is closed, so clients that connect and stall cannot pile up; a command, once
// read, may take as long as it needs to answer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/qt/instance_command.h"

namespace brem {

class SingleInstance {
 public:
  static constexpr std::size_t kMaxMessageBytes = kInstanceMessageMaxBytes;
  static constexpr std::chrono::milliseconds kMessageDeadline{5000};

  explicit SingleInstance(std::filesystem::path socketPath,
                          std::chrono::milliseconds messageDeadline = kMessageDeadline);
  ~SingleInstance();

  static std::filesystem::path defaultSocketPath();

  // True when a running instance took `url` (empty: a request to come to the front).
  bool forwardToRunning(const std::string& url);
  // Listens for later launches. False when the socket could not be set up (the program then
  // runs without hand-over).
  using Respond = std::function<void(const std::string& replyLine)>;
  using CommandHandler = std::function<void(std::vector<std::string> words, Respond respond)>;
  bool listen(std::function<void(std::string url)> onUrl, std::function<void()> onActivate,
              CommandHandler onCommand = {});

  // The command line's side: sends `words` to the running instance and prints its answer
  // (the message, or the data as JSON with `json`). Returns the exit code; 3 when no instance
  // runs. Blocks; needs no event loop.
  static constexpr int kNoInstance = kNoRunningInstance;
  int runCommand(const std::vector<std::string>& words, bool json);

 private:
  std::filesystem::path socketPath_;
  std::chrono::milliseconds messageDeadline_;
  class Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace brem
