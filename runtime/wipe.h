#pragma once
// Overwriting text that held a key before its memory goes back to the allocator, so a key
// does not linger in freed heap where a later bug or a core file could show it.

#include <string.h>

#include <string>

namespace brem {

inline void wipe(std::string& text) noexcept {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Wipes `text` when the scope ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace brem
