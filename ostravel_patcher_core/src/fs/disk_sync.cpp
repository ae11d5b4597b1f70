#include "fs/disk_sync.hpp"

#include <chrono>
#include <utility>

namespace ostravel {
namespace {

// The least time between the starts of two syncs nobody waits for.
constexpr auto kSpacing = std::chrono::milliseconds(50);

} // namespace

DiskSync::DiskSync(const os::Folder& folder) : m_folder(folder), m_thread([this] { run(); }) {}

DiskSync::~DiskSync() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

std::uint64_t DiskSync::request() {
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(m_mutex);
    ticket = ++m_requested;
  }
  m_wake.notify_one();
  return ticket;
}

bool DiskSync::done(std::uint64_t ticket) {
  const std::lock_guard lock(m_mutex);
  return ticket <= m_completed || m_error.has_value();
}

Result<void> DiskSync::wait(std::uint64_t ticket) {
  std::unique_lock lock(m_mutex);
  ++m_waiting;
  m_wake.notify_one();
  m_synced.wait(lock, [&] { return ticket <= m_completed || m_error.has_value(); });
  --m_waiting;
  if (m_error)
    return fail(*m_error);
  return {};
}

void DiskSync::run() {
  std::unique_lock lock(m_mutex);
  auto last_start = std::chrono::steady_clock::now() - kSpacing;
  while (true) {
    m_wake.wait(lock, [this] { return m_stopping || m_requested > m_completed; });
    // Syncs are spaced out unless someone waits for one: each walks the whole file
    // system, and back to back they would take the processor from the transfers.
    m_wake.wait_until(lock, last_start + kSpacing, [this] { return m_stopping || m_waiting > 0; });
    if (m_stopping)
      return;
    last_start = std::chrono::steady_clock::now();
    // Every ticket given until now was given after its files were written: a sync that
    // starts now covers them all.
    const std::uint64_t covered = m_requested;
    lock.unlock();
    auto synced = m_folder.sync_file_system();
    lock.lock();
    if (!synced && !m_error)
      m_error = std::move(synced).error();
    m_completed = covered;
    m_synced.notify_all();
  }
}

} // namespace ostravel
