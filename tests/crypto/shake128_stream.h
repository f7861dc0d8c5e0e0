#pragma once
// An incremental SHAKE-128 reader (FIPS 202) for the accumulated ML-KEM test, whose input is
// a single SHAKE-128 output read sequentially for far longer than OpenSSL 3.0's one-shot
// squeeze could hold in memory. Written independently of the code under test; its first bytes
// are checked against the published prefix.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace brem::testing {

class Shake128Stream {
 public:
  // Absorbs `input` (shorter than one block is all the tests need) and pads.
  explicit Shake128Stream(std::span<const std::uint8_t> input) {
    std::array<std::uint8_t, kRate> block{};
    if (!input.empty()) {
      std::memcpy(block.data(), input.data(), input.size());
    }
    block[input.size()] ^= 0x1F;
    block[kRate - 1] ^= 0x80;
    xorBlock(block.data());
    permute();
    offset_ = 0;
  }

  void read(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      if (offset_ == kRate) {
        permute();
        offset_ = 0;
      }
      std::uint8_t bytes[200];
      std::memcpy(bytes, state_.data(), sizeof bytes);
      const std::size_t take = std::min(size, kRate - offset_);
      std::memcpy(out, bytes + offset_, take);
      offset_ += take;
      out += take;
      size -= take;
    }
  }

 private:
  static constexpr std::size_t kRate = 168;

  void xorBlock(const std::uint8_t* block) {
    for (std::size_t i = 0; i < kRate / 8; ++i) {
      std::uint64_t lane;
      std::memcpy(&lane, block + 8 * i, 8);
      state_[i] ^= lane;
    }
  }

  static std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

  void permute() {
    static constexpr std::uint64_t kRoundConstants[24] = {
        0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
        0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
        0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
        0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
        0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
    static constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                           27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
    static constexpr int kLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
    auto& st = state_;
    for (const std::uint64_t roundConstant : kRoundConstants) {
      std::uint64_t bc[5];
      for (int i = 0; i < 5; ++i) {
        bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
      }
      for (int i = 0; i < 5; ++i) {
        const std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
        for (int j = 0; j < 25; j += 5) {
          st[j + i] ^= t;
        }
      }
      std::uint64_t t = st[1];
      for (int i = 0; i < 24; ++i) {
        const int j = kLanes[i];
        const std::uint64_t saved = st[j];
        st[j] = rotl(t, kRotations[i]);
        t = saved;
      }
      for (int j = 0; j < 25; j += 5) {
        for (int i = 0; i < 5; ++i) {
          bc[i] = st[j + i];
        }
        for (int i = 0; i < 5; ++i) {
          st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
      }
      st[0] ^= roundConstant;
    }
  }

  std::array<std::uint64_t, 25> state_{};
  std::size_t offset_ = 0;
};

}  // namespace brem::testing
