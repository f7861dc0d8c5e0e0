// Costs of the tunnel key material: X25519 key pair, ML-KEM-768 operations and the complete
// hybrid pre-shared key derivation as the connect flow runs it.
#include <benchmark/benchmark.h>

#include "crypto/crypto_primitives.h"
#include "crypto/ml_kem768.h"
#include "crypto/pq_hybrid_kex.h"
#include "crypto/wireguard_keys.h"

namespace {

using brem::MlKem768;
using brem::PqHybridKex;
using brem::WireGuardKeys;
namespace crypto = brem::crypto;

// DoNotOptimize keeps the compiler from dropping the unused result, here and in the benchmarks
// below.
void BM_X25519KeyPair(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(WireGuardKeys::generate());
  }
}
BENCHMARK(BM_X25519KeyPair)->Unit(benchmark::kMicrosecond);

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(MlKem768::keyGen());
  }
}
BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);

// One key pair serves all iterations, so its generation stays out of the figure.
void BM_MlKem768Encaps(benchmark::State& state) {
  const auto pair = MlKem768::keyGen();
  for (auto _ : state) {
    benchmark::DoNotOptimize(MlKem768::encaps(pair.encapsulationKey));
  }
}
BENCHMARK(BM_MlKem768Encaps)->Unit(benchmark::kMicrosecond);

// The ciphertext is made once, for this very pair, so each iteration decapsulates a matching
// input.
void BM_MlKem768Decaps(benchmark::State& state) {
  const auto pair = MlKem768::keyGen();
  const auto encapsulation = MlKem768::encaps(pair.encapsulationKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MlKem768::decaps(pair.decapsulationKey, encapsulation.ciphertext));
  }
}
BENCHMARK(BM_MlKem768Decaps)->Unit(benchmark::kMicrosecond);

// The server's public keys are passed as base64 text, the same form connect_bench.cpp serves in
// its public configuration. Encoding them happens before timing starts, while whatever
// derivePresharedKey does with the texts is measured. The server's private halves take no part in
// the loop: this is the client's side only.
void BM_DerivePresharedKey(benchmark::State& state) {
  const auto serverPrivate = crypto::randomSecret(32);
  const std::string x25519 = crypto::base64Encode(crypto::x25519PublicKey(serverPrivate));
  const std::string mlKem = crypto::base64Encode(MlKem768::keyGen().encapsulationKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PqHybridKex::derivePresharedKey(x25519, mlKem, "zoriver-pq-salt"));
  }
}
BENCHMARK(BM_DerivePresharedKey)->Unit(benchmark::kMicrosecond);

}  // namespace
