/*
 * Runs queued file work on one background thread, front to back, with the mutex released while a
 * task works. A slot's `busy` flag goes up when its task is queued and comes down, under the same
 * mutex, once the task has run. A failure stays in the slot until `settle` takes it out, so an
 * owner settles a slot before it posts to it again.
 */
#include "download/block_writer.hpp"

#include <utility>

namespace ostravel::download {

std::unique_ptr<char[]> BlockPool::take() {
  if (m_free.empty())
    // Written by each body before it is used: no zero-fill needed.
    return std::make_unique_for_overwrite<char[]>(kBlockSize);
  auto block = std::move(m_free.back());
  m_free.pop_back();
  return block;
}

void BlockPool::give_back(std::unique_ptr<char[]> block) {
  if (block)
    m_free.push_back(std::move(block));
}

BlockWriter::BlockWriter(std::function<void()> wake)
    : m_on_done(std::move(wake)), m_thread([this] { run(); }) {}

BlockWriter::~BlockWriter() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void BlockWriter::post(Slot& slot, std::function<Result<void>()> work, bool report) {
  {
    const std::lock_guard lock(m_mutex);
    slot.busy = true;
    m_tasks.push_back({&slot, std::move(work), report});
  }
  m_wake.notify_one();
}

bool BlockWriter::idle(const Slot& slot) {
  const std::lock_guard lock(m_mutex);
  return !slot.busy;
}

void BlockWriter::wait_idle(const Slot& slot) {
  std::unique_lock lock(m_mutex);
  m_done.wait(lock, [&slot] { return !slot.busy; });
}

Result<void> BlockWriter::settle(Slot& slot) {
  wait_idle(slot);
  const std::lock_guard lock(m_mutex);
  if (!slot.error)
    return {};
  Error error = *std::move(slot.error);
  slot.error.reset();
  return fail(std::move(error));
}

void BlockWriter::run() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
    // Stopping alone does not end the loop: tasks still queued when the destructor runs are
    // finished first.
    if (m_tasks.empty())
      return;
    Task task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    auto done = task.work();
    lock.lock();
    if (!done)
      task.slot->error = std::move(done).error();
    task.slot->busy = false;
    m_done.notify_all();
    // Read once the slot is idle: a thread that marks it awaited and then finds it busy
    // is woken.
    if (m_on_done && (task.report || m_awaited.load() == task.slot)) {
      // Released around the callback, so that other threads can post or query slots while it runs;
      // the loop needs the lock again afterwards.
      lock.unlock();
      m_on_done();
      lock.lock();
    }
  }
}

} // namespace ostravel::download
