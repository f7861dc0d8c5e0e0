#pragma once
// Everything the local service remembers, in memory only: accounts with salted password
// hashes, entitlements, live refresh tokens and the WireGuard peers with their tunnel
// addresses. Gone when the process ends.
//
// Thread-safe: every member takes one lock (the HTTP server runs handlers on a thread pool).
// Password hashing (PBKDF2, deliberately slow) runs outside the lock. Accounts are handed
// out as copies.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "crypto/crypto_primitives.h"

namespace brem::devservice {

struct Entitlement {
  bool active = false;
  std::string plan = "none";
  std::string subscriptionStatus = "none";
};

struct Account {
  std::string id;     // 28 lower-case letters and digits, like the hosted service's
  std::string email;  // as registered, trimmed
  std::int64_t createdAtMs = 0;
  Entitlement entitlement;
};

struct Peer {
  std::string accountId;
  std::string assignedIp;
  std::string region;
};

// Refusals of address allocation.
enum class PeerRefusal { keyOfOtherAccount, poolExhausted };

class DevState {
 public:
  enum class EntitlementPolicy { onRequest, everyAccount };
  explicit DevState(EntitlementPolicy policy);

  // Nothing when the e-mail (compared without regard to case) is taken.
  std::optional<Account> createAccount(const std::string& email, const std::string& password);
  // The account when the e-mail exists and the password matches; the same work is done for an
  // unknown e-mail so that timing does not tell which of the two was wrong.
  std::optional<Account> checkPassword(const std::string& email, const std::string& password);
  std::optional<Account> findAccount(const std::string& accountId) const;
  // The account's new entitlement, or nothing when there is no such account.
  std::optional<Entitlement> setEntitlement(const std::string& email, bool active);
  // Removes the account, its refresh tokens and its peers (their addresses become free).
  bool deleteAccount(const std::string& accountId);

  // A new refresh token for the account; several may be live at once (one per session).
  std::string issueRefreshToken(const std::string& accountId);
  // The account a refresh token belongs to; the token is spent either way.
  std::optional<std::string> redeemRefreshToken(const std::string& refreshToken);

  // The tunnel address of the peer with this public key, allocated from 10.66.0.0/16 on first
  // use and kept for the key; the key stays with the account that first provisioned it.
  std::variant<Peer, PeerRefusal> provisionPeer(const std::string& accountId, const std::string& clientPublicKey,
                                                const std::string& region);

 private:
  struct StoredAccount {
    Account account;
    crypto::Bytes salt;
    crypto::Bytes passwordHash;
  };
  struct StoredPeer {
    Peer peer;
    std::uint32_t host = 0;  // host part within 10.66.0.0/16
  };
  std::map<std::string, StoredAccount>::iterator findByEmailLocked(const std::string& email);

  const EntitlementPolicy policy_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredAccount> accounts_;               // by account id
  std::map<std::string, std::string> refreshTokens_;            // SHA-256 of the token (hex) -> account id
  std::map<std::string, StoredPeer> peers_;                     // by client public key
  std::set<std::uint32_t> usedHosts_;
  std::uint32_t nextHost_ = 2;                                  // .0.1 is the server's own address
};

}  // namespace brem::devservice
