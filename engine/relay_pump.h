#pragma once
// RelayPump: moves WireGuard datagrams between a UDP socket and a TCP stream in the framing of
// relay_frames.h, for both ends of the TCP transport (brem-tunneld's relay and the local
// service's listener). Everything is preallocated at construction: a batch of datagram slots
// for recvmmsg/sendmmsg, the outgoing frame queue and the incoming frame decoder, so the
// per-datagram path neither allocates nor makes a syscall of its own.
//
// Sockets are non-blocking and owned by the caller; a pump only reads and writes them. A full
// queue or a full UDP socket drops datagrams, as UDP itself would; WireGuard copes with loss.
//
// Threading: an object belongs to one thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/relay_frames.h"

namespace brem::relay {

enum class PumpStatus { open, peerClosed, failed, refused };

struct PumpOutcome {
  PumpStatus status = PumpStatus::open;
  std::string reason;  // for anything but `open`

  [[nodiscard]] bool open() const { return status == PumpStatus::open; }
};

struct PumpCounters {
  std::uint64_t datagramsToStream = 0;
  std::uint64_t datagramsFromStream = 0;
  std::uint64_t dropped = 0;
};

class RelayPump {
 public:
  inline static constexpr std::size_t kBatch = 32;

  RelayPump();
  RelayPump(const RelayPump&) = delete;
  RelayPump& operator=(const RelayPump&) = delete;

  // A new stream: queued and partial frames of the old one are dropped.
  void reset();

  // Reads what datagrams `udp` holds (a bounded number of batches) into the queue. With
  // `onlyFrom`, datagrams from any other IPv4 address or port are dropped (port 0 drops them
  // all); without it `udp` must be a connected socket, which the kernel filters. Returns false
  // when the UDP socket failed.
  bool datagramsToQueue(int udp, const std::optional<sockaddr_in>& onlyFrom);
  // Sends what the queue holds on `tcp`, as much as the socket takes.
  PumpOutcome flush(int tcp);
  // Reads frames from `tcp` (a bounded number of reads) and sends their datagrams on `udp`,
  // to `destination` or, when it is null, to the connected address.
  PumpOutcome streamToDatagrams(int tcp, int udp, const sockaddr_storage* destination, socklen_t destinationLength);

  [[nodiscard]] bool hasQueued() const { return !queue_.empty(); }
  [[nodiscard]] bool hasRoom() const { return queue_.roomForLargestFrames() > 0; }
  [[nodiscard]] const PumpCounters& counters() const { return counters_; }

 private:
  void sendBatch(int udp, std::size_t count);

  static constexpr std::size_t kSlotSize = 65536;
  std::unique_ptr<std::uint8_t[]> slots_;  // not zeroed, so untouched until used
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> sources_;
  FrameQueue queue_;
  FrameDecoder decoder_;
  PumpCounters counters_;
};

}  // namespace brem::relay
