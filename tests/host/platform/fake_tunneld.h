#pragma once
// FakeTunneld: a stand-in for brem-tunneld on a Unix socket, for the host's error paths. It
// answers each request with a scripted answer and keeps a scripted state that it pushes to
// watchers on every change, as the real service does. Start and stop answers carry the
// sequence number of the state they leave unless the script sets one. Each connection is
// served on its own thread; all end with the object.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contract/protocol.h"
#include "tests/support/raw_sockets.h"

namespace brem::testing {

class FakeTunneld {
 public:
  using Handler = std::function<tunneld::protocol::Answer(const tunneld::protocol::Request&)>;

  explicit FakeTunneld(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
    listenFd_ = listenUnix(path_, 16);
    if (listenFd_ < 0) throw std::runtime_error("fake tunneld cannot listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeTunneld() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& thread : served_) thread.join();
    ::close(listenFd_);
  }

  // What the fake says about its tunnel; every change gets the next sequence number.
  struct State {
    std::string state = "disconnected";
    int status = 1;
    bool blocking = false;
    std::string cause;
  };

  // Answers every request but status and watch (which follow the state) and version.
  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void setState(State state) {
    {
      std::lock_guard lock(mutex_);
      state_ = std::move(state);
      ++sequence_;
    }
    changed_.notify_all();
  }
  // The state the legacy status number stands for, not blocking.
  void setStatus(int status) {
    static const char* const kNames[] = {"error", "disconnected", "connecting", "connected", "reconnecting", "disconnecting"};
    setState(State{status >= 0 && status <= 5 ? kNames[status] : "error", status, false, {}});
  }
  void setVersion(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
  }
  // The first line's key of every request but status, in arrival order.
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      served_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    namespace protocol = tunneld::protocol;
    protocol::MessageReader reader;
    char buffer[4096];
    std::optional<std::uint64_t> watching;  // the sequence last pushed
    for (;;) {
      if (watching) {
        std::string push;
        {
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping_ || sequence_ != *watching; });
          if (stopping_) break;
          if (sequence_ != *watching) {
            watching = sequence_;
            push = protocol::encode(protocol::encodeAnswer(statusAnswer()));
          }
        }
        if (!push.empty() && ::send(fd, push.data(), push.size(), MSG_NOSIGNAL) < 0) break;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 0) > 0) break;  // a request or the end closes a watch
        continue;
      }
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) == 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        continue;
      }
      ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
      auto message = reader.next();
      if (!message) continue;
      protocol::Answer answer;
      try {
        protocol::Request request = protocol::parseRequest(*message);
        if (std::holds_alternative<protocol::WatchRequest>(request)) {
          std::lock_guard lock(mutex_);
          if (version_ != "2") throw protocol::ProtocolError(EINVAL, "Unknown request \"watch\"");
          watching = sequence_;
          answer = statusAnswer();
        } else {
          answer = respond(request, message->fields.front().first);
        }
      } catch (const protocol::ProtocolError& error) {
        answer.errnoValue = error.errnoValue();
        answer.message = error.what();
      }
      std::string bytes = protocol::encode(protocol::encodeAnswer(answer));
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  // Under the mutex.
  tunneld::protocol::Answer statusAnswer() const {
    tunneld::protocol::Answer answer;
    answer.fields.add("status", std::to_string(state_.status));
    answer.fields.add("state", state_.state);
    answer.fields.add("blocking", state_.blocking ? "1" : "0");
    answer.fields.add("cause", state_.cause);
    answer.fields.add("seq", std::to_string(sequence_));
    return answer;
  }

  tunneld::protocol::Answer respond(const tunneld::protocol::Request& request, const std::string& operation) {
    namespace protocol = tunneld::protocol;
    std::unique_lock lock(mutex_);
    if (std::holds_alternative<protocol::StatusRequest>(request)) return statusAnswer();
    operations_.push_back(operation);
    bool changes = std::holds_alternative<protocol::StartRequest>(request) ||
                   std::holds_alternative<protocol::StopRequest>(request);
    protocol::Answer answer;
    // The handler may script the state, so it runs unlocked.
    if (Handler handler = handler_) {
      lock.unlock();
      answer = handler(request);
      lock.lock();
    } else if (std::holds_alternative<protocol::VersionRequest>(request)) {
      answer.fields.add("protocol_version", version_);
    }
    if (changes && !answer.fields.has("seq")) answer.fields.add("seq", std::to_string(sequence_));
    return answer;
  }

  std::filesystem::path path_;
  int listenFd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  State state_;
  std::uint64_t sequence_ = 1;
  std::string version_ = "2";
  Handler handler_;
  std::vector<std::string> operations_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace brem::testing
