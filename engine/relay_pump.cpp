#include "engine/relay_pump.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brem::relay {

namespace {

// Bounds of one call, so one busy direction cannot starve the other or the loop's other work.
constexpr int kDatagramRounds = 4;
constexpr int kStreamReads = 8;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool sameSender(const sockaddr_storage& source, const sockaddr_in& expected) {
  if (source.ss_family != AF_INET || expected.sin_port == 0) return false;
  const auto& from = reinterpret_cast<const sockaddr_in&>(source);
  return from.sin_port == expected.sin_port && from.sin_addr.s_addr == expected.sin_addr.s_addr;
}

}  // namespace

RelayPump::RelayPump()
    : slots_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlotSize)), messages_(kBatch), vectors_(kBatch), sources_(kBatch) {}

void RelayPump::reset() {
  queue_.clear();
  decoder_.reset();
}

bool RelayPump::datagramsToQueue(int udp, const std::optional<sockaddr_in>& onlyFrom) {
  for (int round = 0; round < kDatagramRounds; ++round) {
    std::size_t room = std::min(kBatch, queue_.roomForLargestFrames());
    if (room == 0) return true;
    for (std::size_t i = 0; i < room; ++i) {
      vectors_[i] = iovec{slots_.get() + i * kSlotSize, kSlotSize};
      messages_[i] = mmsghdr{};
      messages_[i].msg_hdr.msg_name = &sources_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    int count = recvmmsg(udp, messages_.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (count < 0) {
      // A connected socket reports an earlier ICMP error once; the socket itself is fine.
      return wouldBlock(errno) || errno == EINTR || errno == ECONNREFUSED;
    }
    for (int i = 0; i < count; ++i) {
      const msghdr& header = messages_[static_cast<std::size_t>(i)].msg_hdr;
      std::size_t length = messages_[static_cast<std::size_t>(i)].msg_len;
      bool fromExpected = !onlyFrom || sameSender(sources_[static_cast<std::size_t>(i)], *onlyFrom);
      if ((header.msg_flags & MSG_TRUNC) != 0 || !fromExpected ||
          !queue_.append(std::span<const std::uint8_t>(slots_.get() + static_cast<std::size_t>(i) * kSlotSize, length))) {
        ++counters_.dropped;
        continue;
      }
      ++counters_.datagramsToStream;
    }
    if (static_cast<std::size_t>(count) < room) return true;
  }
  return true;
}

PumpOutcome RelayPump::flush(int tcp) {
  while (!queue_.empty()) {
    std::span<const std::uint8_t> bytes = queue_.front();
    ssize_t sent = send(tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      queue_.consume(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && wouldBlock(errno)) break;
    return PumpOutcome{PumpStatus::failed, std::string("sending on the connection failed: ") + std::strerror(errno)};
  }
  return {};
}

void RelayPump::sendBatch(int udp, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    int sent = sendmmsg(udp, messages_.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      counters_.datagramsFromStream += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A full socket or a stale ICMP error of a connected socket: this datagram is lost.
    ++counters_.dropped;
    ++done;
  }
}

PumpOutcome RelayPump::streamToDatagrams(int tcp, int udp, const sockaddr_storage* destination,
                                         socklen_t destinationLength) {
  for (int read = 0; read < kStreamReads; ++read) {
    std::span<std::uint8_t> room = decoder_.space();
    ssize_t count = recv(tcp, room.data(), room.size(), MSG_DONTWAIT);
    if (count == 0) return PumpOutcome{PumpStatus::peerClosed, "the relay peer closed the connection"};
    if (count < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) break;
      return PumpOutcome{PumpStatus::failed, std::string("reading from the connection failed: ") + std::strerror(errno)};
    }
    decoder_.commit(static_cast<std::size_t>(count));
    std::size_t batched = 0;
    while (auto datagram = decoder_.next()) {
      vectors_[batched] = iovec{const_cast<std::uint8_t*>(datagram->data()), datagram->size()};
      messages_[batched] = mmsghdr{};
      messages_[batched].msg_hdr.msg_name = const_cast<sockaddr_storage*>(destination);
      messages_[batched].msg_hdr.msg_namelen = destination != nullptr ? destinationLength : 0;
      messages_[batched].msg_hdr.msg_iov = &vectors_[batched];
      messages_[batched].msg_hdr.msg_iovlen = 1;
      if (++batched == kBatch) {
        sendBatch(udp, batched);
        batched = 0;
      }
    }
    if (batched > 0) sendBatch(udp, batched);
    if (decoder_.error() != FrameError::none) {
      return PumpOutcome{PumpStatus::refused, "the relay peer sent " + decoder_.reason()};
    }
    if (static_cast<std::size_t>(count) < room.size()) break;
  }
  return {};
}

}  // namespace brem::relay
