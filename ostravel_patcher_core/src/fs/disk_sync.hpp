// Bringing what a run wrote to the disk on a thread of its own (private).
#pragma once

#include "os/file.hpp"
#include "ostravel/error.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace ostravel {

// Syncs the file system of a folder (`os::Folder::sync_file_system`) on a thread of its
// own, while any is asked for (at most one each 50 ms unless one is waited for), so
// that neither the downloads nor the installs wait for the disk: a file is installed
// once a sync that began after its bytes were written has ended. `request` and `done` never wait.
// Every member is called by one thread (the run's); the sync thread is joined by the destructor.
class DiskSync {
public:
  explicit DiskSync(const os::Folder& folder);
  DiskSync(const DiskSync&) = delete;
  DiskSync& operator=(const DiskSync&) = delete;
  ~DiskSync();

  // A ticket for everything written before this call: it is on the disk once the
  // ticket is `done`. Tickets grow with every request.
  [[nodiscard]] std::uint64_t request();
  // True once the sync that covers `ticket` has ended (also when it failed: `wait`
  // then reports it).
  [[nodiscard]] bool done(std::uint64_t ticket);
  // Waits until `ticket` is done. Error: the failed sync's ("Cannot write <folder>: ...").
  [[nodiscard]] Result<void> wait(std::uint64_t ticket);

private:
  void run();

  const os::Folder& m_folder;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_synced;
  std::uint64_t m_requested = 0; // the last ticket given
  std::uint64_t m_completed = 0; // every ticket up to it is on the disk
  std::uint32_t m_waiting = 0;   // calls of `wait` under way
  std::optional<Error> m_error;  // the first failed sync, for good
  bool m_stopping = false;
  std::thread m_thread; // last: starts once the rest is ready
};

} // namespace ostravel
