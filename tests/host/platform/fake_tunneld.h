#pragma once
// FakeTunneld: a stand-in for brem-tunneld on a Unix socket, for the host's error paths. It
// answers each request with a scripted answer; status requests wait for a change as the real
// service's do. Each connection is served on its own thread; all end with the object.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/protocol.h"

namespace brem::testing {

class FakeTunneld {
 public:
  using Handler = std::function<tunneld::protocol::Answer(const tunneld::protocol::Request&)>;

  explicit FakeTunneld(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 16) != 0) {
      throw std::runtime_error("fake tunneld cannot listen");
    }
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

  // Answers every request but status (which follows setStatus) and version (protocol 1).
  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void setStatus(int status) {
    {
      std::lock_guard lock(mutex_);
      status_ = status;
    }
    changed_.notify_all();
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
    for (;;) {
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
      protocol::Request request = protocol::parseRequest(*message);
      protocol::Answer answer = respond(request, message->fields.front().first);
      std::string bytes = protocol::encode(protocol::encodeAnswer(answer));
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  tunneld::protocol::Answer respond(const tunneld::protocol::Request& request, const std::string& operation) {
    namespace protocol = tunneld::protocol;
    std::unique_lock lock(mutex_);
    if (const auto* status = std::get_if<protocol::StatusRequest>(&request)) {
      if (status->waitChangeFrom) {
        changed_.wait_for(lock, std::chrono::milliseconds(status->waitMilliseconds),
                          [&] { return stopping_ || status_ != *status->waitChangeFrom; });
      }
      protocol::Answer answer;
      answer.fields.add("status", std::to_string(status_));
      return answer;
    }
    operations_.push_back(operation);
    // The handler may script the status, so it runs unlocked.
    if (Handler handler = handler_) {
      lock.unlock();
      return handler(request);
    }
    protocol::Answer answer;
    if (std::holds_alternative<protocol::VersionRequest>(request)) answer.fields.add("protocol_version", "1");
    return answer;
  }

  std::filesystem::path path_;
  int listenFd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int status_ = 1;
  Handler handler_;
  std::vector<std::string> operations_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace brem::testing
