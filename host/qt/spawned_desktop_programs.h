#pragma once
// SpawnedDesktopPrograms: DesktopPrograms for the running session. The desktop comes from the
// environment; a program is started with posix_spawnp from its argument vector (no shell, the
// search path decides which file runs) and reaped in the background, never waited for.

#include "host/app/desktop_programs.h"

namespace brem {

class SpawnedDesktopPrograms final : public DesktopPrograms {
 public:
  [[nodiscard]] std::string currentDesktop() const override;
  [[nodiscard]] std::error_code launch(const std::vector<std::string>& argv) override;
};

}  // namespace brem
