#pragma once
// ProfileStoreFile: the on-disk form of the VPN profiles the host keeps on Linux.
//
// The provider configuration is written without its WireGuard configuration text, which holds
// the private and pre-shared keys: those live only in the keyring (or its private fallback),
// and a profile read back has no "WgQuickConfig" until the next start saves one. The file is
// still private: mode 0600 inside a 0700 directory, written atomically
// (runtime/atomic_file.h). The format is a JSON object
//   {"version": 1, "profiles": [{"identifier", "localizedDescription", "isEnabled",
//                                "providerProtocol": null | {"providerBundleIdentifier",
//                                "serverAddress", "providerConfiguration"}}]}
//
// `read` blocks: it runs once, when the store starts. `write` runs on the file's worker thread,
// in call order, and completes on the loop's thread.
//
// Failure: `read` of a missing file gives no profiles; a file that cannot be parsed is moved
// aside to "<name>.corrupt-<epoch seconds of the loop's wall clock>" (kept) with one
// diagnostic line, and gives no profiles. `write` fails with StorageError.

#include <filesystem>
#include <memory>
#include <vector>

#include "host/platform/tunnel_profile.h"
#include "runtime/atomic_file.h"
#include "runtime/event_loop.h"
#include "runtime/future.h"

namespace brem {

class ProfileStoreFile {
 public:
  explicit ProfileStoreFile(std::filesystem::path file) : file_(std::make_unique<AtomicFile>(std::move(file))) {}

  // The default location: $XDG_DATA_HOME/brem-vpn/vpn-profiles.json.
  static std::filesystem::path defaultPath();

  // Profiles without connections.
  [[nodiscard]] std::vector<TunnelProfile> read(EventLoop& loop) const;
  // The profiles are encoded at the call; the file is written on the worker.
  Future<void> write(EventLoop& loop, const std::vector<TunnelProfile>& profiles) const;

  [[nodiscard]] const std::filesystem::path& path() const { return file_->path(); }

 private:
  std::unique_ptr<AtomicFile> file_;
};

}  // namespace brem
