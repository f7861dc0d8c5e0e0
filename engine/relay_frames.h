#pragma once
// The framing of WireGuard over TCP: every datagram travels as a 2-byte big-endian length
// followed by exactly that many bytes. Both ends of the relay (brem-tunneld and the local
// service) speak it. Pure: no sockets, no clock, no allocation once constructed.
//
// A decoder refuses, for good, a stream that cannot be WireGuard's:
//   - a length of 0 (WireGuard never sends an empty datagram),
//   - a length above kMaximumDatagramSize,
//   - a datagram that is no WireGuard message (its type byte is not 1-4 followed by three
//     zero bytes, or its size does not fit its type).
// Once refused, a stream has lost its frame boundaries: the caller ends the connection.
//
// Threading: an object belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brem::relay {

inline constexpr std::size_t kFrameHeaderSize = 2;
// The largest UDP payload over IPv4: 65535 less the 20-byte IPv4 and 8-byte UDP headers. The
// 2-byte length could say 65535; anything above this was never a datagram.
inline constexpr std::size_t kMaximumDatagramSize = 65535 - 20 - 8;
inline constexpr std::size_t kMaximumFrameSize = kFrameHeaderSize + kMaximumDatagramSize;

enum class FrameError { none, emptyFrame, oversizedFrame, notWireGuard };

// Why `datagram` is not a WireGuard message, or FrameError::none when it is one.
[[nodiscard]] FrameError checkWireGuardMessage(std::span<const std::uint8_t> datagram);

// Splits a byte stream into datagrams. The caller reads straight into `space()` and says how
// much arrived with `commit`; `next` then hands out datagrams that point into the decoder's
// buffer and stay valid until the next `space()` or `feed`.
class FrameDecoder {
 public:
  inline static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  // `capacity` below two frames is raised to that, so a frame always fits after any leftover.
  explicit FrameDecoder(std::size_t capacity = kDefaultCapacity);

  // Free room for more bytes; empty only after an error.
  [[nodiscard]] std::span<std::uint8_t> space();
  void commit(std::size_t count);
  // Copies what fits of `bytes` (tests and the fuzzer); returns how many were taken.
  std::size_t feed(std::span<const std::uint8_t> bytes);

  // The next whole datagram, or nothing when more bytes are needed or the stream was refused.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> next();
  [[nodiscard]] FrameError error() const { return error_; }
  // The refusal in words, naming the offending length or type; empty without an error.
  [[nodiscard]] std::string reason() const;
  // Bytes of a frame not yet complete.
  [[nodiscard]] std::size_t pending() const { return end_ - begin_; }
  // Forgets everything, the error too (a new connection).
  void reset();

 private:
  // Not zeroed: the pages of a buffer never filled are never touched.
  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameError error_ = FrameError::none;
  std::size_t badLength_ = 0;
  std::uint8_t badType_ = 0;
};

// A bounded queue of outgoing frames, sent from its front. Appending never grows it: a frame
// that does not fit is refused and the caller drops the datagram, as a full UDP socket would.
class FrameQueue {
 public:
  inline static constexpr std::size_t kDefaultCapacity = 2 * 1024 * 1024;

  // `capacity` below one frame is raised to that.
  explicit FrameQueue(std::size_t capacity = kDefaultCapacity);

  // False (and nothing queued) for an empty datagram, one above kMaximumDatagramSize, or one
  // that does not fit.
  [[nodiscard]] bool append(std::span<const std::uint8_t> datagram);
  // The bytes waiting to be sent.
  [[nodiscard]] std::span<const std::uint8_t> front() const;
  void consume(std::size_t count);
  [[nodiscard]] std::size_t size() const { return end_ - begin_; }
  [[nodiscard]] bool empty() const { return end_ == begin_; }
  // How many whole frames of the largest size still fit.
  [[nodiscard]] std::size_t roomForLargestFrames() const;
  void clear() { begin_ = end_ = 0; }

 private:
  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace brem::relay
