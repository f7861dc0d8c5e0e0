#include "engine/relay_frames.h"

#include <algorithm>
#include <cstring>

namespace brem::relay {

namespace {

// WireGuard's message types and their sizes (the protocol paper, section 5.4): the three
// handshake messages have fixed sizes; transport data carries a 16-byte header and at least
// the 16-byte authentication tag.
constexpr std::size_t kInitiationSize = 148;
constexpr std::size_t kResponseSize = 92;
constexpr std::size_t kCookieReplySize = 64;
constexpr std::size_t kSmallestTransportSize = 32;

std::size_t frameLength(const std::uint8_t* header) {
  return (static_cast<std::size_t>(header[0]) << 8) | header[1];
}

// Whether a datagram of `size` bytes that begins with `first4` (read only when size >= 4) is
// a WireGuard message.
FrameError checkHeader(const std::uint8_t* first4, std::size_t size) {
  if (size < 4 || first4[1] != 0 || first4[2] != 0 || first4[3] != 0) return FrameError::notWireGuard;
  switch (first4[0]) {
    case 1:
      return size == kInitiationSize ? FrameError::none : FrameError::notWireGuard;
    case 2:
      return size == kResponseSize ? FrameError::none : FrameError::notWireGuard;
    case 3:
      return size == kCookieReplySize ? FrameError::none : FrameError::notWireGuard;
    case 4:
      return size >= kSmallestTransportSize ? FrameError::none : FrameError::notWireGuard;
    default:
      return FrameError::notWireGuard;
  }
}

}  // namespace

FrameError checkWireGuardMessage(std::span<const std::uint8_t> datagram) {
  return checkHeader(datagram.data(), datagram.size());
}

FrameDecoder::FrameDecoder(std::size_t capacity)
    : capacity_(std::max(capacity, 2 * kMaximumFrameSize)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

std::span<std::uint8_t> FrameDecoder::space() {
  if (error_ != FrameError::none) return {};
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (capacity_ - end_ < kMaximumFrameSize) {
    // What is left is less than one frame (`next` hands out every whole one), so after the
    // move a whole frame fits behind it.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<std::uint8_t>(buffer_.get() + end_, capacity_ - end_);
}

void FrameDecoder::commit(std::size_t count) { end_ = std::min(capacity_, end_ + count); }

std::size_t FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  std::span<std::uint8_t> room = space();
  std::size_t count = std::min(room.size(), bytes.size());
  if (count > 0) std::memcpy(room.data(), bytes.data(), count);
  commit(count);
  return count;
}

std::optional<std::span<const std::uint8_t>> FrameDecoder::next() {
  if (error_ != FrameError::none || end_ - begin_ < kFrameHeaderSize) return std::nullopt;
  std::size_t length = frameLength(buffer_.get() + begin_);
  if (length == 0 || length > kMaximumDatagramSize) {
    error_ = length == 0 ? FrameError::emptyFrame : FrameError::oversizedFrame;
    badLength_ = length;
    return std::nullopt;
  }
  std::size_t available = end_ - begin_ - kFrameHeaderSize;
  // A WireGuard message's first four bytes and its length settle whether it is one, so a
  // stream of text is refused at once rather than after the up to 64 KiB its "length" names.
  std::span<const std::uint8_t> datagram(buffer_.get() + begin_ + kFrameHeaderSize, std::min(length, available));
  if (available < length) {
    if (available < 4 || checkHeader(datagram.data(), length) == FrameError::none) return std::nullopt;
  }
  if (checkHeader(datagram.data(), length) != FrameError::none) {
    error_ = FrameError::notWireGuard;
    badLength_ = length;
    badType_ = datagram[0];
    return std::nullopt;
  }
  begin_ += kFrameHeaderSize + length;
  return datagram;
}

std::string FrameDecoder::reason() const {
  switch (error_) {
    case FrameError::none:
      return {};
    case FrameError::emptyFrame:
      return "a frame of length 0 (no datagram is empty)";
    case FrameError::oversizedFrame:
      return "a frame of length " + std::to_string(badLength_) + ", above the largest datagram (" +
             std::to_string(kMaximumDatagramSize) + ")";
    case FrameError::notWireGuard:
      return "a frame of " + std::to_string(badLength_) + " bytes that is no WireGuard message (type byte " +
             std::to_string(badType_) + ")";
  }
  return {};
}

void FrameDecoder::reset() {
  begin_ = end_ = 0;
  error_ = FrameError::none;
  badLength_ = 0;
  badType_ = 0;
}

FrameQueue::FrameQueue(std::size_t capacity)
    : capacity_(std::max(capacity, kMaximumFrameSize)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

bool FrameQueue::append(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > kMaximumDatagramSize) return false;
  std::size_t needed = kFrameHeaderSize + datagram.size();
  if (capacity_ - end_ < needed) {
    if (capacity_ - size() < needed) return false;
    std::memmove(buffer_.get(), buffer_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }
  buffer_[end_] = static_cast<std::uint8_t>(datagram.size() >> 8);
  buffer_[end_ + 1] = static_cast<std::uint8_t>(datagram.size() & 0xff);
  std::memcpy(buffer_.get() + end_ + kFrameHeaderSize, datagram.data(), datagram.size());
  end_ += needed;
  return true;
}

std::span<const std::uint8_t> FrameQueue::front() const {
  return std::span<const std::uint8_t>(buffer_.get() + begin_, size());
}

void FrameQueue::consume(std::size_t count) {
  begin_ += std::min(count, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

std::size_t FrameQueue::roomForLargestFrames() const { return (capacity_ - size()) / kMaximumFrameSize; }

}  // namespace brem::relay
