#pragma once
// ListenerList: the change listeners of one object ("call me after every change").
//
// Contract:
// - `add` returns an id that `remove` takes; ids are never reused within one list. Removing an
//   id that is not (or no longer) in the list does nothing.
// - `notify` calls, in the order they were added, the listeners that were in the list when it
//   began and are still in it when their turn comes: one removed by an earlier listener of the
//   same notification is not called, one added during it is called from the next one on.
// - A listener may destroy the list's owner (and so the list) while it runs: the remaining
//   listeners of that notification are skipped and nothing of the list is touched afterwards.
// - Loop thread only; no locking.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brem {

class ListenerList {
 public:
  using Listener = std::function<void()>;
  using Id = std::uint64_t;

  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;
  ~ListenerList() {
    // A notification in progress holds the entries; it must skip every one from now on.
    for (const auto& entry : entries_) entry->removed = true;
  }

  Id add(Listener listener) {
    const Id id = nextId_++;
    entries_.push_back(std::make_shared<Entry>(Entry{id, std::move(listener), false}));
    return id;
  }

  void remove(Id id) {
    std::erase_if(entries_, [id](const std::shared_ptr<Entry>& entry) {
      if (entry->id != id) return false;
      entry->removed = true;
      return true;
    });
  }

  void notify() const {
    // A copy of the handles: listeners may add or remove listeners, or destroy the list.
    const std::vector<std::shared_ptr<Entry>> snapshot = entries_;
    for (const auto& entry : snapshot) {
      if (entry->removed) continue;
      // The entry (and so the callable) stays alive through the call even if it is removed.
      entry->listener();
    }
  }

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Id id;
    Listener listener;
    bool removed;
  };

  std::vector<std::shared_ptr<Entry>> entries_;
  Id nextId_ = 1;
};

}  // namespace brem
