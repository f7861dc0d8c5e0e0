#pragma once
// BinaryMessenger: carries encoded channel messages between the client and the host.
//
// Contract:
// - Each side has its own endpoint and loop. A message sent from one endpoint is handed to the
//   other side's handler for that channel on the other side's loop, never inside `send`.
// - A reply is delivered on the sender's loop, also always later. Every message with a reply
//   callback gets exactly one reply: the handler's, or a not-implemented reply when no handler
//   is installed for the channel, when the handler dropped its reply callback, or when the
//   other endpoint is gone (closed, or its loop dropped the message undelivered).
// - At most one handler per channel name per endpoint. `setHandler` returns a registration id;
//   `removeHandler(channel, id)` removes the handler only while that id is still the installed
//   one, so two screens can hand over in either order without removing each other's handler.
// - Endpoints are used from their own loop's thread only (asserted in debug builds).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/event_loop.h"
#include "runtime/standard_codec.h"

namespace brem {

// Called once with the encoded reply.
using BinaryReply = std::function<void(Bytes)>;
using BinaryHandler = std::function<void(Bytes message, BinaryReply reply)>;
using HandlerRegistration = std::uint64_t;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  [[nodiscard]] virtual EventLoop& loop() const = 0;
  // `reply` may be empty: the message is then sent without a reply.
  virtual void send(const std::string& channel, Bytes message, BinaryReply reply) = 0;
  virtual HandlerRegistration setHandler(const std::string& channel, BinaryHandler handler) = 0;
  virtual void removeHandler(const std::string& channel, HandlerRegistration registration) = 0;
};

// Two connected endpoints in one process. `client()` and `host()` may run on the same loop
// (the application) or different ones.
class MessengerPair {
 public:
  MessengerPair(EventLoop& clientLoop, EventLoop& hostLoop);
  ~MessengerPair();

  [[nodiscard]] BinaryMessenger& client() const;
  [[nodiscard]] BinaryMessenger& host() const;

  // One side goes away before the other (its part of the program shut down): its handlers
  // are dropped, new ones are ignored, and every message to it from then on, including ones
  // already on their way, gets the not-implemented reply; so do its own later sends. Call on
  // that side's loop thread.
  void closeClient();
  void closeHost();

 private:
  class Endpoint;
  std::shared_ptr<Endpoint> client_;
  std::shared_ptr<Endpoint> host_;
};

}  // namespace brem
