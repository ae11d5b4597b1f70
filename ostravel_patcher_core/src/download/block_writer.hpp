// The file work of a run's downloads: one thread that writes blocks in the order they are
// handed over, so that receiving (and hashing) the next block overlaps with writing the
// last one, and the pool of blocks the bodies are collected in.
#pragma once

#include "ostravel/error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostravel::download {

// A body is collected in blocks of this size and each is written with one call.
inline constexpr std::size_t kBlockSize = 1024 * 1024;

// Blocks of `kBlockSize` bytes kept for the next body: a fresh one would cost the system a
// page fault per page. Used by one thread.
class BlockPool {
public:
  [[nodiscard]] std::unique_ptr<char[]> take();
  void give_back(std::unique_ptr<char[]> block);

private:
  std::vector<std::unique_ptr<char[]>> m_free;
};

// Runs tasks on a thread of its own. Any thread may call every member; each `Slot` (one
// owner's work, at most one task in progress) is used by one owner thread.
class BlockWriter {
public:
  struct Slot {
    bool busy = false;
    std::optional<Error> error; // the failure of the last task, until `settle` reports it
  };

  // `wake` runs on the writer's thread after a task that asked for it, or that belongs to
  // the awaited slot: it wakes the thread that waits for network activity. It must not
  // call into the writer.
  explicit BlockWriter(std::function<void()> wake);
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // Finishes the tasks handed over, then joins the thread.
  ~BlockWriter();

  // Runs `work` on the writer's thread; `slot` must not be busy (see `settle`). With
  // `report`, `wake` follows it.
  void post(Slot& slot, std::function<Result<void>()> work, bool report = false);
  // The slot whose tasks are always followed by `wake`: the one a thread waits for.
  void await(const Slot* slot) noexcept { m_awaited.store(slot); }
  // True when `slot` has no task in progress (`settle` then returns at once).
  [[nodiscard]] bool idle(const Slot& slot);
  // Waits until `slot` has no task in progress.
  void wait_idle(const Slot& slot);
  // Waits until `slot` has no task in progress; fails with the last task's error.
  [[nodiscard]] Result<void> settle(Slot& slot);

private:
  struct Task {
    Slot* slot;
    std::function<Result<void>()> work;
    bool report;
  };

  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<Task> m_tasks;
  std::atomic<const Slot*> m_awaited{nullptr};
  bool m_stopping = false;
  std::function<void()> m_on_done;
  std::thread m_thread; // last: starts once the rest is ready
};

} // namespace ostravel::download
