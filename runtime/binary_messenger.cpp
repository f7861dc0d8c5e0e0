#include "runtime/binary_messenger.h"

#include <atomic>

namespace brem {

namespace {

// The one reply a message is owed. Whoever holds it last without having replied (a handler
// that forgot, a loop that dropped the delivery, a closed endpoint) sends "not implemented",
// so the caller never waits forever. The reply goes back through the sender's loop.
class PendingReply {
 public:
  PendingReply(EventLoop& senderLoop, std::weak_ptr<void> senderAlive, BinaryReply reply)
      : senderLoop_(senderLoop), senderAlive_(std::move(senderAlive)), reply_(std::move(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { send(codec::encodeReply(NotImplementedReply{})); }

  void send(Bytes bytes) {
    if (!reply_) return;
    BinaryReply reply = std::exchange(reply_, nullptr);
    if (senderAlive_.expired()) return;
    senderLoop_.post([reply = std::move(reply), bytes = std::move(bytes)]() mutable { reply(std::move(bytes)); });
  }

 private:
  EventLoop& senderLoop_;
  std::weak_ptr<void> senderAlive_;
  BinaryReply reply_;
};

}  // namespace

class MessengerPair::Endpoint final : public BinaryMessenger, public std::enable_shared_from_this<Endpoint> {
 public:
  explicit Endpoint(EventLoop& loop) : loop_(loop) {}

  void connect(const std::shared_ptr<Endpoint>& peer) { peer_ = peer; }

  void close() {
    BREM_ASSERT_ON_LOOP_THREAD(loop_);
    closed_ = true;
    handlers_.clear();
  }

  EventLoop& loop() const override { return loop_; }

  void send(const std::string& channel, Bytes message, BinaryReply reply) override {
    BREM_ASSERT_ON_LOOP_THREAD(loop_);
    auto pending = std::make_shared<PendingReply>(loop_, weak_from_this(), std::move(reply));
    std::shared_ptr<Endpoint> peer = peer_.lock();
    // Without a peer the pending reply is dropped right here, which answers "not implemented".
    if (!peer || closed_ || peer->closed_) return;
    peer->loop_.post([peer, channel, message = std::move(message), pending = std::move(pending)]() mutable {
      peer->receive(channel, std::move(message), std::move(pending));
    });
  }

  HandlerRegistration setHandler(const std::string& channel, BinaryHandler handler) override {
    BREM_ASSERT_ON_LOOP_THREAD(loop_);
    HandlerRegistration id = nextRegistration_++;
    if (!closed_) handlers_[channel] = Installed{id, std::move(handler)};
    return id;
  }

  void removeHandler(const std::string& channel, HandlerRegistration registration) override {
    BREM_ASSERT_ON_LOOP_THREAD(loop_);
    auto it = handlers_.find(channel);
    if (it != handlers_.end() && it->second.id == registration) handlers_.erase(it);
  }

 private:
  struct Installed {
    HandlerRegistration id = 0;
    BinaryHandler handler;
  };

  // Runs on this endpoint's loop.
  void receive(const std::string& channel, Bytes message, std::shared_ptr<PendingReply> pending) {
    BREM_ASSERT_ON_LOOP_THREAD(loop_);
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) return;  // dropping `pending` answers "not implemented"
    BinaryHandler handler = it->second.handler;  // the handler may replace itself while running
    handler(std::move(message), [pending = std::move(pending)](Bytes bytes) { pending->send(std::move(bytes)); });
  }

  EventLoop& loop_;
  std::weak_ptr<Endpoint> peer_;
  std::map<std::string, Installed> handlers_;
  HandlerRegistration nextRegistration_ = 1;
  // Read by the peer's thread when it sends.
  std::atomic<bool> closed_{false};
};

MessengerPair::MessengerPair(EventLoop& clientLoop, EventLoop& hostLoop)
    : client_(std::make_shared<Endpoint>(clientLoop)), host_(std::make_shared<Endpoint>(hostLoop)) {
  client_->connect(host_);
  host_->connect(client_);
}

MessengerPair::~MessengerPair() = default;

BinaryMessenger& MessengerPair::client() const { return *client_; }
BinaryMessenger& MessengerPair::host() const { return *host_; }

void MessengerPair::closeClient() { client_->close(); }
void MessengerPair::closeHost() { host_->close(); }

}  // namespace brem
