#include "crypto/ml_kem768.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

// Arithmetic follows the pq-crystals reference layout: coefficients are int16 in Montgomery
// or Barrett-reduced form, the NTT is the 7-layer negacyclic transform of FIPS 203 section 4.3
// with its zetas pre-multiplied by the Montgomery factor, and polynomial products in the NTT
// domain are pairs of degree-one products (BaseCaseMultiply). Division-free compression keeps
// secret-dependent values away from variable-time division instructions.

namespace brem {
namespace {

using crypto::ByteView;

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 == eta2 == 2 for ML-KEM-768
constexpr std::int16_t kQ = 3329;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;          // 1152
constexpr std::size_t kCompressedUBytes = kK * 320;             // d_u = 10
constexpr std::size_t kCompressedVBytes = 128;                  // d_v = 4
constexpr std::size_t kPrfBytes = 64 * kEta;                    // 128
constexpr std::size_t kXofBlock = 168;                          // SHAKE-128 rate
constexpr std::size_t kXofFirstSqueeze = 3 * kXofBlock;         // enough for ~99% of polynomials

static_assert(kPolyVecBytes + 32 == MlKem768::kEncapsulationKeySize);
static_assert(2 * kPolyVecBytes + 96 == MlKem768::kDecapsulationKeySize);
static_assert(kCompressedUBytes + kCompressedVBytes == MlKem768::kCiphertextSize);

struct Poly {
  alignas(32) std::int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// ---------------------------------------------------------------------------------------------
// Modular arithmetic

constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16, signed
constexpr std::int16_t kMontSquared = 1353;  // 2^32 mod q: converts into Montgomery form

// Returns a * 2^-16 mod q in (-q, q) for |a| < q * 2^15.
inline std::int16_t montgomeryReduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// The same Montgomery product written as high and low 16-bit halves: since a*b - t*q is a
// multiple of 2^16, its high half is high(a*b) - high(t*q) exactly. That shape maps onto 16-bit
// lane multiplies, which lets the compiler vectorise the NTT loops.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  const auto low = static_cast<std::int16_t>(static_cast<std::int32_t>(a) * b);
  const auto t = static_cast<std::int16_t>(low * kQInv);
  const auto high = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
  const auto correction = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);
  return static_cast<std::int16_t>(high - correction);
}

// Returns the representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrettReduce(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((kV * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// Maps a centred representative in (-q, q) to [0, q) without a branch.
inline std::uint16_t toPositive(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

// Reduces a value below 2^12 into [0, q) without a branch (ByteDecode_12 works mod q).
inline std::int16_t reduceOnce(std::int16_t a) {
  const auto t = static_cast<std::int16_t>(a - kQ);
  return static_cast<std::int16_t>(t + ((t >> 15) & kQ));
}

// zetas[i] = 2^16 * 17^BitRev7(i) mod q, centred.
constexpr std::array<std::int16_t, 128> makeZetas() {
  std::array<std::int16_t, 128> zetas{};
  for (int i = 0; i < 128; ++i) {
    int reversed = 0;
    for (int bit = 0; bit < 7; ++bit) {
      reversed |= ((i >> bit) & 1) << (6 - bit);
    }
    std::int64_t power = 1;
    for (int e = 0; e < reversed; ++e) {
      power = power * 17 % kQ;
    }
    std::int64_t value = power * ((1 << 16) % kQ) % kQ;
    if (value > kQ / 2) {
      value -= kQ;
    }
    zetas[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(value);
  }
  return zetas;
}
constexpr auto kZetas = makeZetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kZetas[127] == 1628);

// ---------------------------------------------------------------------------------------------
// NTT. Each layer is a template on its butterfly distance so the compiler sees constant trip
// counts and a constant dependence distance, which is what lets it vectorise at -O2.

template <int Len>
inline void nttLayer(std::int16_t* r, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[static_cast<std::size_t>(k++)];
    std::int16_t* lo = r + start;
    std::int16_t* hi = r + start + Len;
    for (int j = 0; j < Len; ++j) {
      const std::int16_t t = fqmul(zeta, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

template <int Len>
inline void inverseNttLayer(std::int16_t* r, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[static_cast<std::size_t>(k--)];
    std::int16_t* lo = r + start;
    std::int16_t* hi = r + start + Len;
    for (int j = 0; j < Len; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = barrettReduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

void polyReduce(Poly& p) {
  for (auto& c : p.c) {
    c = barrettReduce(c);
  }
}

// Forward NTT; input coefficients below q in absolute value, output Barrett-reduced.
void ntt(Poly& p) {
  int k = 1;
  nttLayer<128>(p.c, k);
  nttLayer<64>(p.c, k);
  nttLayer<32>(p.c, k);
  nttLayer<16>(p.c, k);
  nttLayer<8>(p.c, k);
  nttLayer<4>(p.c, k);
  nttLayer<2>(p.c, k);
  polyReduce(p);
}

// Inverse NTT; also multiplies by 2^16 (undoing the 2^-16 of a preceding Montgomery product).
void inverseNttToMontgomery(Poly& p) {
  constexpr std::int16_t kF = 1441;  // 2^32 / 128 mod q
  int k = 127;
  inverseNttLayer<2>(p.c, k);
  inverseNttLayer<4>(p.c, k);
  inverseNttLayer<8>(p.c, k);
  inverseNttLayer<16>(p.c, k);
  inverseNttLayer<32>(p.c, k);
  inverseNttLayer<64>(p.c, k);
  inverseNttLayer<128>(p.c, k);
  for (auto& c : p.c) {
    c = fqmul(c, kF);
  }
}

// r = sum_i a[i] * b[i] in the NTT domain, times 2^-16, Barrett-reduced. Products are summed
// in 32 bits and reduced once per coefficient: with every input below q in absolute value the
// sums stay below 6 q^2 < q * 2^15, the Montgomery reduction's input bound.
void multiplyAccumulate(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int32_t zeta = kZetas[static_cast<std::size_t>(64 + i)];
    std::int32_t acc[4] = {0, 0, 0, 0};
    for (int v = 0; v < kK; ++v) {
      const std::int16_t* x = &a[static_cast<std::size_t>(v)].c[4 * i];
      const std::int16_t* y = &b[static_cast<std::size_t>(v)].c[4 * i];
      acc[0] += static_cast<std::int32_t>(x[0]) * y[0] + fqmul(x[1], y[1]) * zeta;
      acc[1] += static_cast<std::int32_t>(x[0]) * y[1] + static_cast<std::int32_t>(x[1]) * y[0];
      acc[2] += static_cast<std::int32_t>(x[2]) * y[2] - fqmul(x[3], y[3]) * zeta;
      acc[3] += static_cast<std::int32_t>(x[2]) * y[3] + static_cast<std::int32_t>(x[3]) * y[2];
    }
    for (int j = 0; j < 4; ++j) {
      r.c[4 * i + j] = barrettReduce(montgomeryReduce(acc[j]));
    }
  }
}

void polyAdd(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) {
    r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// Encodings (FIPS 203 section 4.2.1; little-endian at bit level)

void encode12(std::uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a0 = toPositive(p.c[2 * i]);
    const std::uint16_t a1 = toPositive(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

// ByteDecode_12, reducing each coefficient mod q as the standard defines.
void decode12(Poly& p, const std::uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto b0 = static_cast<std::uint16_t>(in[3 * i]);
    const auto b1 = static_cast<std::uint16_t>(in[3 * i + 1]);
    const auto b2 = static_cast<std::uint16_t>(in[3 * i + 2]);
    p.c[2 * i] = reduceOnce(static_cast<std::int16_t>((b0 | (b1 << 8)) & 0xFFF));
    p.c[2 * i + 1] = reduceOnce(static_cast<std::int16_t>((b1 >> 4) | (b2 << 4)));
  }
}

// Compress_10 then ByteEncode_10: round(2^10 / q * x) computed as a multiply and shift.
void compress10(std::uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint16_t t[4];
    for (int j = 0; j < 4; ++j) {
      std::uint64_t d = toPositive(p.c[4 * i + j]);
      d = ((d << 10) + 1665) * 1290167;
      t[j] = static_cast<std::uint16_t>((d >> 32) & 0x3FF);
    }
    out[5 * i] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress10(Poly& p, const std::uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t t[4] = {
        (b[0] | (std::uint32_t{b[1]} << 8)) & 0x3FF,
        ((b[1] >> 2) | (std::uint32_t{b[2]} << 6)) & 0x3FF,
        ((b[2] >> 4) | (std::uint32_t{b[3]} << 4)) & 0x3FF,
        ((b[3] >> 6) | (std::uint32_t{b[4]} << 2)) & 0x3FF,
    };
    for (int j = 0; j < 4; ++j) {
      p.c[4 * i + j] = static_cast<std::int16_t>((t[j] * kQ + 512) >> 10);
    }
  }
}

void compress4(std::uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    std::uint8_t t[2];
    for (int j = 0; j < 2; ++j) {
      std::uint32_t d = toPositive(p.c[2 * i + j]);
      d = ((d << 4) + 1665) * 80635;
      t[j] = static_cast<std::uint8_t>((d >> 28) & 0xF);
    }
    out[i] = static_cast<std::uint8_t>(t[0] | (t[1] << 4));
  }
}

void decompress4(Poly& p, const std::uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(((in[i] & 15) * kQ + 8) >> 4);
    p.c[2 * i + 1] = static_cast<std::int16_t>(((in[i] >> 4) * kQ + 8) >> 4);
  }
}

// Decompress_1(ByteDecode_1(m)): bit b becomes b * 1665, selected by mask, not by branch.
void fromMessage(Poly& p, const std::uint8_t* message) {
  for (int i = 0; i < kN / 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((message[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

// ByteEncode_1(Compress_1(p)).
void toMessage(std::uint8_t* message, const Poly& p) {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint32_t t = toPositive(p.c[8 * i + j]);
      t = ((t << 1) + 1665) * 80635;
      byte = static_cast<std::uint8_t>(byte | (((t >> 28) & 1) << j));
    }
    message[i] = byte;
  }
}

// SamplePolyCBD_2 over 128 PRF bytes.
void sampleCbd2(Poly& p, const std::uint8_t* bytes) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = std::uint32_t{bytes[4 * i]} | (std::uint32_t{bytes[4 * i + 1]} << 8) |
        (std::uint32_t{bytes[4 * i + 2]} << 16) | (std::uint32_t{bytes[4 * i + 3]} << 24);
    const std::uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hashing through OpenSSL EVP. The digests are fetched once per process; one context is
// reused for every hash of an operation.

struct Digests {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Digests& digests() {
  // Fetched once and kept for the life of the process.
  static const Digests instance;
  return instance;
}

class Hasher {
 public:
  explicit Hasher(const char* operation) : operation_(operation), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) {
      throw MlKemError(operation_, "OpenSSL digest context allocation failed");
    }
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void sha3_256(std::initializer_list<ByteView> parts, std::uint8_t* out) {
    run(digests().sha3_256, "SHA3-256", parts, out, 32, false);
  }
  void sha3_512(std::initializer_list<ByteView> parts, std::uint8_t* out) {
    run(digests().sha3_512, "SHA3-512", parts, out, 64, false);
  }
  void shake128(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t size) {
    run(digests().shake128, "SHAKE-128", parts, out, size, true);
  }
  void shake256(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t size) {
    run(digests().shake256, "SHAKE-256", parts, out, size, true);
  }
  [[nodiscard]] const char* operation() const { return operation_; }

 private:
  void run(const EVP_MD* md, const char* name, std::initializer_list<ByteView> parts, std::uint8_t* out,
           std::size_t size, bool xof) {
    bool ok = md != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
    for (const ByteView part : parts) {
      ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    }
    if (xof) {
      // OpenSSL 3.0 squeezes a SHAKE only once, so callers ask for everything they need here.
      ok = ok && EVP_DigestFinalXOF(ctx_, out, size) == 1;
    } else {
      ok = ok && EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
    }
    if (!ok) {
      throw MlKemError(operation_, std::string("OpenSSL ") + name + " failed");
    }
  }

  const char* operation_;
  EVP_MD_CTX* ctx_;
};

// Wipes a block of secret working memory when it goes out of scope, on every exit path.
template <class T>
struct Wiped : T {
  Wiped() : T{} {}
  ~Wiped() { crypto::cleanse(static_cast<T*>(this), sizeof(T)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// Parses 12-bit candidates from XOF output into p starting at `count`; returns the new count.
int rejectionSample(Poly& p, int count, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t pos = 0; pos + 3 <= size && count < kN; pos += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(bytes[pos] | ((bytes[pos + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((bytes[pos + 1] >> 4) | (bytes[pos + 2] << 4));
    if (d1 < kQ) {
      p.c[count++] = static_cast<std::int16_t>(d1);
    }
    if (d2 < kQ && count < kN) {
      p.c[count++] = static_cast<std::int16_t>(d2);
    }
  }
  return count;
}

// SampleNTT(SHAKE-128(rho || x || y)). The first squeeze covers almost every seed; the rare
// seed that needs more restarts the XOF with a longer output and continues where it left off.
void sampleNtt(Hasher& hasher, Poly& p, const std::uint8_t* rho, std::uint8_t x, std::uint8_t y) {
  const std::uint8_t indices[2] = {x, y};
  std::array<std::uint8_t, kXofFirstSqueeze> first;
  hasher.shake128({ByteView(rho, 32), ByteView(indices, 2)}, first.data(), first.size());
  int count = rejectionSample(p, 0, first.data(), first.size());
  std::size_t consumed = first.size();
  while (count < kN) {
    const std::size_t total = consumed * 2;
    crypto::Bytes longer(total);
    hasher.shake128({ByteView(rho, 32), ByteView(indices, 2)}, longer.data(), longer.size());
    count = rejectionSample(p, count, longer.data() + consumed, total - consumed);
    consumed = total;
  }
}

// Â[i][j] = SampleNTT(rho || j || i); the transposed matrix swaps the two index bytes.
void generateMatrix(Hasher& hasher, Matrix& a, const std::uint8_t* rho, bool transposed) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto bi = static_cast<std::uint8_t>(i);
      const auto bj = static_cast<std::uint8_t>(j);
      sampleNtt(hasher, a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], rho, transposed ? bi : bj,
                transposed ? bj : bi);
    }
  }
}

// SamplePolyCBD_2(PRF_2(sigma, nonce)).
void sampleNoise(Hasher& hasher, Poly& p, const std::uint8_t* sigma, std::uint8_t nonce) {
  Wiped<std::array<std::uint8_t, kPrfBytes>> bytes;
  hasher.shake256({ByteView(sigma, 32), ByteView(&nonce, 1)}, bytes.data(), bytes.size());
  sampleCbd2(p, bytes.data());
}

// ---------------------------------------------------------------------------------------------
// K-PKE (FIPS 203 section 5)

struct EncryptScratch {
  Matrix at;
  PolyVec t;
  PolyVec y;
  PolyVec e1;
  PolyVec u;
  Poly e2;
  Poly v;
  Poly mu;
};

// K-PKE.Encrypt(ek_pke, m, r) into c (1088 bytes). ek_pke must already be checked or decoded
// mod q (decode12 reduces).
void pkeEncrypt(Hasher& hasher, const std::uint8_t* ekPke, const std::uint8_t* message, const std::uint8_t* coins,
                std::uint8_t* ciphertext) {
  Wiped<EncryptScratch> s;
  for (int i = 0; i < kK; ++i) {
    decode12(s.t[static_cast<std::size_t>(i)], ekPke + i * kPolyBytes);
  }
  const std::uint8_t* rho = ekPke + kPolyVecBytes;
  generateMatrix(hasher, s.at, rho, true);
  std::uint8_t nonce = 0;
  for (auto& p : s.y) {
    sampleNoise(hasher, p, coins, nonce++);
  }
  for (auto& p : s.e1) {
    sampleNoise(hasher, p, coins, nonce++);
  }
  sampleNoise(hasher, s.e2, coins, nonce);
  for (auto& p : s.y) {
    ntt(p);
  }
  for (int i = 0; i < kK; ++i) {
    auto& u = s.u[static_cast<std::size_t>(i)];
    multiplyAccumulate(u, s.at[static_cast<std::size_t>(i)], s.y);
    inverseNttToMontgomery(u);
    polyAdd(u, s.e1[static_cast<std::size_t>(i)]);
    polyReduce(u);
  }
  multiplyAccumulate(s.v, s.t, s.y);
  inverseNttToMontgomery(s.v);
  fromMessage(s.mu, message);
  polyAdd(s.v, s.e2);
  polyAdd(s.v, s.mu);
  polyReduce(s.v);
  for (int i = 0; i < kK; ++i) {
    compress10(ciphertext + i * 320, s.u[static_cast<std::size_t>(i)]);
  }
  compress4(ciphertext + kCompressedUBytes, s.v);
}

struct DecryptScratch {
  PolyVec u;
  PolyVec s;
  Poly v;
  Poly w;
};

// K-PKE.Decrypt(dk_pke, c) into message (32 bytes).
void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* ciphertext, std::uint8_t* message) {
  Wiped<DecryptScratch> s;
  for (int i = 0; i < kK; ++i) {
    auto& u = s.u[static_cast<std::size_t>(i)];
    decompress10(u, ciphertext + i * 320);
    ntt(u);
    decode12(s.s[static_cast<std::size_t>(i)], dkPke + i * kPolyBytes);
  }
  decompress4(s.v, ciphertext + kCompressedUBytes);
  multiplyAccumulate(s.w, s.s, s.u);
  inverseNttToMontgomery(s.w);
  for (int i = 0; i < kN; ++i) {
    s.w.c[i] = barrettReduce(static_cast<std::int16_t>(s.v.c[i] - s.w.c[i]));
  }
  toMessage(message, s.w);
}

struct KeyGenScratch {
  Matrix a;
  PolyVec s;
  PolyVec e;
  PolyVec t;
  std::uint8_t seeds[64];  // rho || sigma
};

void requireSize(const char* what, ByteView bytes, std::size_t expected) {
  if (bytes.size() != expected) {
    throw ArgumentError("ML-KEM-768 " + std::string(what) + " must be " + std::to_string(expected) + " bytes, got " +
                        std::to_string(bytes.size()));
  }
}

// Hides a value from the optimiser so a mask computed from it stays a mask, not a branch.
template <class T>
inline T valueBarrier(T value) {
  __asm__ volatile("" : "+r"(value));
  return value;
}

}  // namespace

void MlKem768::checkEncapsulationKey(ByteView encapsulationKey) {
  requireSize("encapsulation key", encapsulationKey, kEncapsulationKeySize);
  const std::uint8_t* in = encapsulationKey.data();
  for (std::size_t i = 0; i < kPolyVecBytes / 3; ++i) {
    const auto b0 = static_cast<std::uint16_t>(in[3 * i]);
    const auto b1 = static_cast<std::uint16_t>(in[3 * i + 1]);
    const auto b2 = static_cast<std::uint16_t>(in[3 * i + 2]);
    const std::uint16_t coefficients[2] = {static_cast<std::uint16_t>((b0 | (b1 << 8)) & 0xFFF),
                                           static_cast<std::uint16_t>((b1 >> 4) | (b2 << 4))};
    for (int j = 0; j < 2; ++j) {
      if (coefficients[j] >= kQ) {
        throw ArgumentError("ML-KEM-768 encapsulation key coefficient " + std::to_string(2 * i + j) + " is " +
                            std::to_string(coefficients[j]) + ", not below q = 3329");
      }
    }
  }
}

MlKem768::KeyPair MlKem768::keyGenInternal(ByteView d, ByteView z) {
  requireSize("seed d", d, kSeedSize);
  requireSize("seed z", z, kSeedSize);
  Hasher hasher("key generation");
  Wiped<KeyGenScratch> s;
  const std::uint8_t k = kK;
  hasher.sha3_512({d, ByteView(&k, 1)}, s.seeds);
  const std::uint8_t* rho = s.seeds;
  const std::uint8_t* sigma = s.seeds + 32;
  generateMatrix(hasher, s.a, rho, false);
  std::uint8_t nonce = 0;
  for (auto& p : s.s) {
    sampleNoise(hasher, p, sigma, nonce++);
  }
  for (auto& p : s.e) {
    sampleNoise(hasher, p, sigma, nonce++);
  }
  for (auto& p : s.s) {
    ntt(p);
  }
  for (auto& p : s.e) {
    ntt(p);
  }
  for (int i = 0; i < kK; ++i) {
    auto& t = s.t[static_cast<std::size_t>(i)];
    multiplyAccumulate(t, s.a[static_cast<std::size_t>(i)], s.s);
    for (auto& c : t.c) {
      c = fqmul(c, kMontSquared);
    }
    polyAdd(t, s.e[static_cast<std::size_t>(i)]);
    polyReduce(t);
  }

  KeyPair pair;
  pair.encapsulationKey.resize(kEncapsulationKeySize);
  pair.decapsulationKey.resize(kDecapsulationKeySize);
  std::uint8_t* ek = pair.encapsulationKey.data();
  std::uint8_t* dk = pair.decapsulationKey.data();
  for (int i = 0; i < kK; ++i) {
    encode12(ek + i * kPolyBytes, s.t[static_cast<std::size_t>(i)]);
    encode12(dk + i * kPolyBytes, s.s[static_cast<std::size_t>(i)]);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  std::memcpy(dk + kPolyVecBytes, ek, kEncapsulationKeySize);
  hasher.sha3_256({ByteView(ek, kEncapsulationKeySize)}, dk + kPolyVecBytes + kEncapsulationKeySize);
  std::memcpy(dk + kDecapsulationKeySize - 32, z.data(), 32);
  return pair;
}

MlKem768::KeyPair MlKem768::keyGen() {
  crypto::SecretBytes seeds(2 * kSeedSize);
  try {
    crypto::randomBytes(seeds);
  } catch (const CryptoError&) {
    throw MlKemError("key generation", "secure random source failed");
  }
  return keyGenInternal(ByteView(seeds).first(kSeedSize), ByteView(seeds).last(kSeedSize));
}

MlKem768::Encapsulation MlKem768::encapsInternal(ByteView encapsulationKey, ByteView m) {
  checkEncapsulationKey(encapsulationKey);
  requireSize("message m", m, kSeedSize);
  Hasher hasher("encapsulation");
  Wiped<std::array<std::uint8_t, 64>> kr;  // K || r
  std::uint8_t ekHash[32];
  hasher.sha3_256({encapsulationKey}, ekHash);
  hasher.sha3_512({m, ByteView(ekHash, 32)}, kr.data());
  Encapsulation result;
  result.ciphertext.resize(kCiphertextSize);
  pkeEncrypt(hasher, encapsulationKey.data(), m.data(), kr.data() + 32, result.ciphertext.data());
  result.sharedSecret.assign(kr.begin(), kr.begin() + 32);
  return result;
}

MlKem768::Encapsulation MlKem768::encaps(ByteView encapsulationKey) {
  checkEncapsulationKey(encapsulationKey);
  crypto::SecretBytes m(kSeedSize);
  try {
    crypto::randomBytes(m);
  } catch (const CryptoError&) {
    throw MlKemError("encapsulation", "secure random source failed");
  }
  return encapsInternal(encapsulationKey, m);
}

crypto::SecretBytes MlKem768::decaps(ByteView decapsulationKey, ByteView ciphertext) {
  requireSize("decapsulation key", decapsulationKey, kDecapsulationKeySize);
  requireSize("ciphertext", ciphertext, kCiphertextSize);
  const std::uint8_t* dk = decapsulationKey.data();
  const std::uint8_t* dkPke = dk;
  const std::uint8_t* ekPke = dk + kPolyVecBytes;
  const std::uint8_t* ekHash = ekPke + kEncapsulationKeySize;
  const std::uint8_t* z = ekHash + 32;

  Hasher hasher("decapsulation");
  std::uint8_t computedHash[32];
  hasher.sha3_256({ByteView(ekPke, kEncapsulationKeySize)}, computedHash);
  // The embedded hash is public (it hashes the public key), so an ordinary comparison is fine.
  if (std::memcmp(computedHash, ekHash, 32) != 0) {
    throw ArgumentError("ML-KEM-768 decapsulation key fails its integrity check: the embedded H(ek) does not match");
  }

  struct Secrets {
    std::uint8_t message[32];
    std::uint8_t kr[64];  // K' || r'
    std::uint8_t rejection[32];
    std::uint8_t reencrypted[MlKem768::kCiphertextSize];
  };
  Wiped<Secrets> s;
  pkeDecrypt(dkPke, ciphertext.data(), s.message);
  hasher.sha3_512({ByteView(s.message, 32), ByteView(ekHash, 32)}, s.kr);
  hasher.shake256({ByteView(z, 32), ciphertext}, s.rejection, 32);
  pkeEncrypt(hasher, ekPke, s.message, s.kr + 32, s.reencrypted);

  // Constant-time: accumulate every byte difference, turn "any difference" into an all-ones
  // mask without a branch, and blend the two candidate keys with it.
  std::uint32_t difference = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) {
    difference |= static_cast<std::uint32_t>(ciphertext[i] ^ s.reencrypted[i]);
  }
  difference = valueBarrier(difference);
  const auto reject = static_cast<std::uint8_t>(0u - ((difference | (0u - difference)) >> 31));
  crypto::SecretBytes key(kSharedSecretSize);
  for (std::size_t i = 0; i < kSharedSecretSize; ++i) {
    key[i] = static_cast<std::uint8_t>(s.kr[i] ^ (reject & (s.kr[i] ^ s.rejection[i])));
  }
  return key;
}

}  // namespace brem
