/*
 * Moves WireGuard datagrams between a framed TCP stream and a UDP socket, in batches and without
 * blocking. Towards the stream, `datagramsToQueue` reads UDP messages, splits coalesced ones and
 * appends the datagrams to the frame queue, which `flush` sends as far as the connection accepts.
 * From the stream, `streamToDatagrams` fills the decoder, and `addOutgoing` groups its datagrams
 * into runs that `sendOutgoing` hands to the kernel. Both directions reuse the same message and
 * control arrays, so calls on one pump must not overlap.
 */
#include "engine/relay_pump.h"

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brem::relay {

namespace {

// Bounds of one call, so one busy direction cannot starve the other or the loop's other work.
constexpr int kDatagramRounds = 4;
constexpr int kStreamReads = 8;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Both addresses are in network byte order, so they compare without conversion. An expected port
// of 0 matches no sender.
bool sameSender(const sockaddr_storage& source, const sockaddr_in& expected) {
  if (source.ss_family != AF_INET || expected.sin_port == 0) return false;
  const auto& from = reinterpret_cast<const sockaddr_in&>(source);
  return from.sin_port == expected.sin_port && from.sin_addr.s_addr == expected.sin_addr.s_addr;
}

}  // namespace

RelayPump::RelayPump()
    : slots_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlotSize)),
      messages_(kBatch),
      vectors_(kBatch),
      sources_(kBatch),
      controls_(kBatch),
      outgoingVectors_(kOutgoingDatagrams) {
  outgoing_.reserve(kBatch);
}

// Prepares for a new connection: unsent frames, a partial incoming frame and a refusal are
// forgotten, while the counters and the knowledge that segmented sends fail are kept.
void RelayPump::reset() {
  queue_.clear();
  decoder_.reset();
}

// A false result does not stop reception: without coalescing a message holds one datagram, which
// `datagramsToQueue` treats as a run of one.
bool RelayPump::enableCoalescedReceive(int udp) {
  int on = 1;
  return setsockopt(udp, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool RelayPump::queueDatagram(const std::uint8_t* data, std::size_t length) {
  if (!queue_.append(std::span<const std::uint8_t>(data, length))) {
    ++counters_.dropped;
    return false;
  }
  ++counters_.datagramsToStream;
  return true;
}

// True means the socket is still usable, even if nothing was read or datagrams were dropped. False
// means a receive error other than the passing ones listed below.
bool RelayPump::datagramsToQueue(int udp, const std::optional<sockaddr_in>& onlyFrom) {
  for (int round = 0; round < kDatagramRounds; ++round) {
    // Sizes are unknown before reading, so each message is allowed for as a largest frame: an
    // empty queue of 2 MiB has room for 2097152 / 65509 = 32. With no room, datagrams stay in the
    // socket's buffer.
    std::size_t room = std::min(kBatch, queue_.roomForLargestFrames());
    if (room == 0) return true;
    for (std::size_t i = 0; i < room; ++i) {
      vectors_[i] = iovec{slots_.get() + i * kSlotSize, kSlotSize};
      // The kernel writes lengths and flags back into these headers, so they are rebuilt before
      // every receive.
      messages_[i] = mmsghdr{};
      messages_[i].msg_hdr.msg_name = &sources_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
      messages_[i].msg_hdr.msg_control = controls_[i].data();
      messages_[i].msg_hdr.msg_controllen = kControlSize;
    }
    int count = recvmmsg(udp, messages_.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (count < 0) {
      // A connected socket reports an earlier ICMP error once; the socket itself is fine.
      return wouldBlock(errno) || errno == EINTR || errno == ECONNREFUSED;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      msghdr& header = messages_[i].msg_hdr;
      const std::size_t length = messages_[i].msg_len;
      const std::uint8_t* data = slots_.get() + i * kSlotSize;
      if ((header.msg_flags & MSG_TRUNC) != 0 || (onlyFrom && !sameSender(sources_[i], *onlyFrom))) {
        ++counters_.dropped;
        continue;
      }
      // A coalesced run: datagrams of `segment` bytes each, the last one possibly shorter.
      std::size_t segment = length;
      for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(control), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      // With length 3000 and segment 1400 this queues 1400, 1400 and 200 bytes, each as its own
      // frame.
      for (std::size_t offset = 0; offset < length; offset += segment) {
        queueDatagram(data + offset, std::min(segment, length - offset));
      }
    }
    // Fewer messages than asked for means the socket was drained, so another round would find
    // nothing.
    if (static_cast<std::size_t>(count) < room) return true;
  }
  return true;
}

PumpOutcome RelayPump::flush(int tcp) {
  while (!queue_.empty()) {
    std::span<const std::uint8_t> bytes = queue_.front();
    ssize_t sent = send(tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // A send may stop in the middle of a frame. The rest stays at the front and must go out
      // next, or the receiver would lose the frame boundaries.
      queue_.consume(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && wouldBlock(errno)) break;
    return PumpOutcome{PumpStatus::failed, std::string("sending on the connection failed: ") + std::strerror(errno)};
  }
  return {};
}

// Records a pointer to the datagram, not a copy, so its bytes must stay in place until
// `sendOutgoing`. Within the limits, sizes 1400, 1400, 600, 1400 make two runs: 600 joins the
// first and closes it, and the last 1400 opens another.
void RelayPump::addOutgoing(std::span<const std::uint8_t> datagram, int udp, const sockaddr_storage* destination,
                            socklen_t destinationLength) {
  // Runs lie back to back in `outgoingVectors_` and only the last one grows, so the next free
  // index is where that run ends.
  std::size_t used = outgoing_.empty() ? 0 : outgoing_.back().first + outgoing_.back().count;
  if (used == kOutgoingDatagrams) {
    sendOutgoing(udp, destination, destinationLength);
    used = 0;
  }
  Outgoing* last = outgoing_.empty() ? nullptr : &outgoing_.back();
  // Segmentation cuts a run into equal parts, so only a shorter datagram may end one.
  const bool joins = segmentedSends_ && last != nullptr && !last->closed && datagram.size() <= last->segmentSize &&
                     last->count < kMaximumSegments && last->bytes + datagram.size() <= kMaximumSegmentedBytes;
  if (!joins) {
    if (outgoing_.size() == kBatch) {
      sendOutgoing(udp, destination, destinationLength);
      used = 0;
    }
    last = &outgoing_.emplace_back(Outgoing{used, 0, datagram.size(), 0, false});
  }
  outgoingVectors_[used] = iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  ++last->count;
  last->bytes += datagram.size();
  if (datagram.size() < last->segmentSize) last->closed = true;
}

// Fallback for a run the kernel would not segment: each datagram goes out as its own message, and
// a failure loses that datagram alone.
void RelayPump::sendSingly(int udp, const Outgoing& message, const sockaddr_storage* destination,
                           socklen_t destinationLength) {
  for (std::size_t i = 0; i < message.count; ++i) {
    msghdr header{};
    header.msg_name = const_cast<sockaddr_storage*>(destination);
    header.msg_namelen = destination != nullptr ? destinationLength : 0;
    header.msg_iov = &outgoingVectors_[message.first + i];
    header.msg_iovlen = 1;
    ssize_t sent;
    do {
      sent = sendmsg(udp, &header, MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      ++counters_.dropped;
      continue;
    }
    ++counters_.datagramsFromStream;
    ++counters_.messagesSent;
  }
}

void RelayPump::sendOutgoing(int udp, const sockaddr_storage* destination, socklen_t destinationLength) {
  const std::size_t count = outgoing_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Outgoing& message = outgoing_[i];
    msghdr& header = messages_[i].msg_hdr;
    messages_[i] = mmsghdr{};
    header.msg_name = const_cast<sockaddr_storage*>(destination);
    header.msg_namelen = destination != nullptr ? destinationLength : 0;
    header.msg_iov = &outgoingVectors_[message.first];
    header.msg_iovlen = message.count;
    if (message.count > 1) {
      header.msg_control = controls_[i].data();
      header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The kernel takes the segment size as 16 bits; the decoder's limit of 65507 bytes a
      // datagram fits.
      const auto segment = static_cast<std::uint16_t>(message.segmentSize);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
  }
  std::size_t done = 0;
  while (done < count) {
    // An error is returned only when the first message of the call fails; otherwise the count sent
    // so far comes back. If the third of five is refused, the first call returns 2, the next fails
    // with `done` at 2, and sending resumes at the fourth.
    int sent = sendmmsg(udp, messages_.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
    if (sent > 0) {
      for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
        counters_.datagramsFromStream += outgoing_[i].count;
        ++counters_.messagesSent;
      }
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    const Outgoing& failed = outgoing_[done];
    if (failed.count > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // No segmentation offload on this kernel or route: one datagram a message from now on.
      segmentedSends_ = false;
      sendSingly(udp, failed, destination, destinationLength);
    } else {
      // A full socket or a stale ICMP error of a connected socket: these datagrams are lost.
      counters_.dropped += failed.count;
    }
    ++done;
  }
  outgoing_.clear();
}

PumpOutcome RelayPump::streamToDatagrams(int tcp, int udp, const sockaddr_storage* destination,
                                         socklen_t destinationLength) {
  for (int read = 0; read < kStreamReads; ++read) {
    std::span<std::uint8_t> room = decoder_.space();
    ssize_t count = recv(tcp, room.data(), room.size(), MSG_DONTWAIT);
    // Datagrams from earlier reads have been sent by now; an incomplete frame left in the decoder
    // is abandoned.
    if (count == 0) return PumpOutcome{PumpStatus::peerClosed, "the relay peer closed the connection"};
    if (count < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) break;
      return PumpOutcome{PumpStatus::failed, std::string("reading from the connection failed: ") + std::strerror(errno)};
    }
    decoder_.commit(static_cast<std::size_t>(count));
    // The datagrams point into the decoder's buffer: all are sent before it is read into again.
    while (auto datagram = decoder_.next()) addOutgoing(*datagram, udp, destination, destinationLength);
    if (!outgoing_.empty()) sendOutgoing(udp, destination, destinationLength);
    // Checked after sending, so valid datagrams ahead of the bad frame still go out. The decoder
    // stays refused until `reset`, so the caller has to end the connection.
    if (decoder_.error() != FrameError::none) {
      return PumpOutcome{PumpStatus::refused, "the relay peer sent " + decoder_.reason()};
    }
    // A read that did not fill the space has most likely emptied the socket; anything arriving
    // later makes it readable again.
    if (static_cast<std::size_t>(count) < room.size()) break;
  }
  return {};
}

}  // namespace brem::relay
