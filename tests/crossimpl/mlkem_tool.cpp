// Command-line face of our ML-KEM-768 and hybrid key derivation for the cross-implementation
// test: one command per line on standard input, one answer line on standard output, hex for
// raw bytes, base64 where the product itself uses base64. An error answers "error <text>".
//
//   keygen                                   -> <ek> <dk>
//   keygen-internal <d> <z>                  -> <ek> <dk>
//   encaps <ek>                              -> <ciphertext> <key>
//   encaps-internal <ek> <m>                 -> <ciphertext> <key>
//   decaps <dk> <ciphertext>                 -> <key>
//   psk-client <x25519B64> <mlKemB64> <salt> -> <clientX25519B64> <ciphertextB64> <pskB64>
//   psk-server <x25519PrivateHex> <dkHex> <clientX25519B64> <ciphertextB64> <salt> -> <pskB64>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto_primitives.h"
#include "crypto/ml_kem768.h"
#include "crypto/pq_hybrid_kex.h"

namespace {

using brem::MlKem768;
namespace crypto = brem::crypto;

crypto::Bytes fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length");
  }
  crypto::Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

std::string toHex(crypto::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string run(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (command == "keygen" || command == "keygen-internal") {
    const auto pair = command == "keygen" ? MlKem768::keyGen() : MlKem768::keyGenInternal(fromHex(args.at(1)), fromHex(args.at(2)));
    return toHex(pair.encapsulationKey) + " " + toHex(pair.decapsulationKey);
  }
  if (command == "encaps" || command == "encaps-internal") {
    const auto ek = fromHex(args.at(1));
    const auto result = command == "encaps" ? MlKem768::encaps(ek) : MlKem768::encapsInternal(ek, fromHex(args.at(2)));
    return toHex(result.ciphertext) + " " + toHex(result.sharedSecret);
  }
  if (command == "decaps") {
    return toHex(MlKem768::decaps(fromHex(args.at(1)), fromHex(args.at(2))));
  }
  if (command == "psk-client") {
    const auto result = brem::PqHybridKex::derivePresharedKey(args.at(1), args.at(2), args.at(3));
    return result.clientX25519PublicKeyB64 + " " + result.kemCiphertextB64 + " " + result.presharedKeyB64;
  }
  if (command == "psk-server") {
    return brem::PqHybridKex::deriveServerPresharedKey(fromHex(args.at(1)), fromHex(args.at(2)), args.at(3),
                                                       args.at(4), args.at(5));
  }
  throw std::invalid_argument("unknown command " + command);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
      args.push_back(word);
    }
    if (args.empty()) {
      continue;
    }
    try {
      std::cout << run(args) << "\n";
    } catch (const std::exception& error) {
      std::cout << "error " << error.what() << "\n";
    }
    std::cout.flush();
  }
  return 0;
}
