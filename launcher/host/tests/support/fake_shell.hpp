// A shell without windows for the host's tests: an application handle that records
// every emission (from any thread) and a window that counts its operations.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace ostravel::testing {

struct Emission {
  std::string event;
  nlohmann::json payload;

  friend bool operator==(const Emission&, const Emission&) = default;
};

class RecordingApp final : public shell::App {
public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    const std::lock_guard lock(m_mutex);
    m_emissions.push_back({std::string(event), payload});
    m_changed.notify_all();
  }

  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const override {
    return std::filesystem::path("/nonexistent-data/com.ostravel.launcher");
  }

  void notify_if_unseen(const std::string& title, const std::string& body) override {
    const std::lock_guard lock(m_mutex);
    m_notifications.push_back(title + "\n" + body);
  }

  [[nodiscard]] Result<void> open_folder(const std::filesystem::path& folder) override {
    const std::lock_guard lock(m_mutex);
    m_opened_folders.push_back(folder);
    return {};
  }

  [[nodiscard]] std::vector<Emission> emissions() const {
    const std::lock_guard lock(m_mutex);
    return m_emissions;
  }

  // "<title>\n<body>" of every notification asked for.
  [[nodiscard]] std::vector<std::string> notifications() const {
    const std::lock_guard lock(m_mutex);
    return m_notifications;
  }

  [[nodiscard]] std::vector<std::filesystem::path> opened_folders() const {
    const std::lock_guard lock(m_mutex);
    return m_opened_folders;
  }

  // Waits until `done` holds for the emissions so far and returns them; after a
  // generous deadline returns what there is (the test's assertions then fail with
  // the full list instead of hanging).
  std::vector<Emission> wait_until(const std::function<bool(const std::vector<Emission>&)>& done) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return done(m_emissions); });
    return m_emissions;
  }

  // Waits for the first emission of `event`.
  std::vector<Emission> wait_for_event(const std::string& event) {
    return wait_until([&](const std::vector<Emission>& list) {
      for (const auto& e : list)
        if (e.event == event)
          return true;
      return false;
    });
  }

private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Emission> m_emissions;
  std::vector<std::string> m_notifications;
  std::vector<std::filesystem::path> m_opened_folders;
};

class FakeWindow final : public shell::Window {
public:
  [[nodiscard]] const std::string& label() const override { return m_label; }
  [[nodiscard]] Result<void> minimize() override { return record("minimize"); }
  [[nodiscard]] Result<void> close() override { return record("close"); }
  [[nodiscard]] Result<void> start_dragging() override { return record("start_dragging"); }

  std::vector<std::string> calls;
  std::string failure; // when set, every operation fails with it

private:
  Result<void> record(std::string operation) {
    calls.push_back(std::move(operation));
    if (!failure.empty())
      return fail(failure);
    return {};
  }
  std::string m_label = "main";
};

// Emissions as (event, payload text) pairs, for readable expectations.
inline std::vector<std::pair<std::string, std::string>> as_text(const std::vector<Emission>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(list.size());
  for (const auto& e : list)
    out.emplace_back(e.event, e.payload.dump());
  return out;
}

} // namespace ostravel::testing
