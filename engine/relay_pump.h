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
// The UDP side is where a busy tunnel spends its system calls and its trips through the
// network stack, so datagrams cross it in bulk: a run of same-sized datagrams from the stream
// (a transfer's full-sized packets) leaves as one segmented send (UDP_SEGMENT), which the
// kernel takes through the stack once and splits only at the receiving socket; a socket given
// to `enableCoalescedReceive` hands over such runs from the engine as one buffer (UDP_GRO),
// split here. A kernel or route without segmentation offload is noticed on the first refusal
// and the pump sends datagram by datagram from then on.
//
// Threading: an object belongs to one thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  // UDP system calls' messages, each carrying one datagram or a segmented run of them.
  std::uint64_t messagesSent = 0;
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
  // Lets `udp` hand over runs of datagrams coalesced by the kernel (false where it cannot).
  static bool enableCoalescedReceive(int udp);
  // Sends what the queue holds on `tcp`, as much as the socket takes.
  PumpOutcome flush(int tcp);
  // Reads frames from `tcp` (a bounded number of reads) and sends their datagrams on `udp`,
  // to `destination` or, when it is null, to the connected address.
  PumpOutcome streamToDatagrams(int tcp, int udp, const sockaddr_storage* destination, socklen_t destinationLength);

  [[nodiscard]] bool hasQueued() const { return !queue_.empty(); }
  [[nodiscard]] bool hasRoom() const { return queue_.roomForLargestFrames() > 0; }
  [[nodiscard]] const PumpCounters& counters() const { return counters_; }
  // Off for good once the kernel refused a segmented send.
  [[nodiscard]] bool segmentedSends() const { return segmentedSends_; }

 private:
  // One outgoing message under construction: its datagrams are vectors_[first, first + count).
  struct Outgoing {
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t segmentSize = 0;
    std::size_t bytes = 0;
    bool closed = false;  // a shorter datagram ended the run
  };

  void addOutgoing(std::span<const std::uint8_t> datagram, int udp, const sockaddr_storage* destination,
                   socklen_t destinationLength);
  void sendOutgoing(int udp, const sockaddr_storage* destination, socklen_t destinationLength);
  void sendSingly(int udp, const Outgoing& message, const sockaddr_storage* destination, socklen_t destinationLength);
  bool queueDatagram(const std::uint8_t* data, std::size_t length);

  static constexpr std::size_t kSlotSize = 65536;
  // Bounds of one segmented send: the kernel's segment limit and the largest UDP payload.
  static constexpr std::size_t kMaximumSegments = 64;
  static constexpr std::size_t kMaximumSegmentedBytes = kMaximumDatagramSize;
  // Datagrams gathered from the stream before they are sent.
  static constexpr std::size_t kOutgoingDatagrams = 512;
  static constexpr std::size_t kControlSize = 64;
  std::unique_ptr<std::uint8_t[]> slots_;  // not zeroed, so untouched until used
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> sources_;
  std::vector<std::array<std::uint8_t, kControlSize>> controls_;
  std::vector<iovec> outgoingVectors_;
  std::vector<Outgoing> outgoing_;
  bool segmentedSends_ = true;
  FrameQueue queue_;
  FrameDecoder decoder_;
  PumpCounters counters_;
};

}  // namespace brem::relay
