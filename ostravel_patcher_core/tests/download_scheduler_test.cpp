/*
 * Replays scripted event sequences against a `Scheduler` and compares its answers with a table. A
 * case gives the limits, the entries' staged keys and a list of steps; `run` adds the entries,
 * whose ids count from 0 in that order, then plays the steps against a time value that `advance`
 * alone moves. Steps that ask a question check the answer at once, and three queries after the
 * last step check the end state. Two tests outside the table call the scheduler directly, one for
 * the failure a run reports and one for a transition that ends the process.
 */
#include "download/scheduler.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace ostravel::download {
namespace {

using namespace std::chrono_literals;

// One step of a run as the queue sees it, and what the scheduler must then say.
struct Step {
  enum Kind {
    start,     // the scheduler's next entry starts (expect: `id`)
    nothing,   // nothing may start now
    body,      // entry `id`'s body arrived (expect: `keeps` its place or not)
    proved,    // entry `id` is proved
    fail,      // an attempt of `id` failed (expect: `after`)
    fail_over, // the same, and the next attempt asks another server
    disk_full, // an attempt of `id` failed on a full disk
    give_up,   // entry `id` fails for good
    hand_over, // the caller takes `id`
    due,       // entry `id` at this time (expect: `action`, or none)
    retry,     // entry `id` begins its next attempt
    advance,   // time passes by `by`
    widen,     // the run's places become `count`
  };
  Kind kind;
  JobId id = 0;
  bool keeps = false;
  AfterFailure after = AfterFailure::retry;
  std::optional<DueAction> action{};
  Clock::duration by{};
  // Read by `start` and `nothing`. The `start()` builder leaves it false, so a paused run is asked
  // about through `nothing(true)`.
  bool paused = false;
  std::uint32_t count = 0;
};

struct Case {
  const char* what;
  std::uint32_t parallel;
  std::uint32_t attempts;
  // Entries with equal keys share a staged file, so the second waits until the first is handed
  // over, not merely proved. Nor is it overtaken: with keys same, same, other and eight places,
  // entry 2 does not start ahead of entry 1.
  std::vector<std::string> keys; // one staged key per entry
  std::vector<Step> steps;
  // After the steps: places taken, the entry progress names, the first failure.
  std::uint32_t places;
  // May name an entry that has already finished: the case whose last attempt fails ends with no
  // place taken and subject 1, the entry proved last.
  std::optional<JobId> subject;
  // Set by giving up, not by a failed last attempt: a case that ends while `due` says `give_up`
  // still has no failure here.
  std::optional<JobId> failure;
  // Decides who may use the places `widen` adds. With 2 places widened to 4, entries of 16 KiB and
  // of exactly kWideEntrySize start as third and fourth; one byte more, or the unknown size 0,
  // waits until fewer than 2 places are taken.
  std::vector<std::uint64_t> sizes{}; // one per entry; none: not known
};

// Returns void, as ASSERT_EQ requires. A wrong start therefore ends this case alone, and the
// caller's loop goes on with the next.
void run(const Case& c) {
  SCOPED_TRACE(c.what);
  Scheduler scheduler(c.parallel, c.attempts);
  for (std::size_t i = 0; i < c.keys.size(); ++i)
    scheduler.add(c.keys[i], i < c.sizes.size() ? c.sizes[i] : 0);
  // Starting at the clock's epoch with no real time involved lets a case tell 499 ms from 500 ms
  // exactly.
  Clock::time_point now{};
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = c.steps[i];
    switch (step.kind) {
    case Step::start:
      // Fatal, unlike the other checks: starting an entry the scheduler did not choose would make
      // the answers to all later steps meaningless.
      ASSERT_EQ(scheduler.next_to_start(now, step.paused), std::optional<JobId>(step.id));
      scheduler.start(step.id);
      break;
    case Step::nothing:
      EXPECT_EQ(scheduler.next_to_start(now, step.paused), std::nullopt);
      break;
    case Step::body:
      // Asked before the arrival is recorded, because the answer depends on the bodies already
      // waiting for the writer. With two places, body 1 finds one waiting and gives its place up,
      // while body 2 finds two and keeps its own.
      EXPECT_EQ(scheduler.keeps_place_while_writing(), step.keeps);
      scheduler.body_arrived(step.id);
      break;
    case Step::proved:
      scheduler.proved(step.id);
      break;
    case Step::fail:
      EXPECT_EQ(scheduler.attempt_failed(step.id, now, false), step.after);
      break;
    case Step::fail_over:
      EXPECT_EQ(scheduler.attempt_failed(step.id, now, false, true), step.after);
      break;
    case Step::disk_full:
      EXPECT_EQ(scheduler.attempt_failed(step.id, now, true), AfterFailure::give_up);
      break;
    case Step::give_up:
      scheduler.give_up(step.id);
      break;
    case Step::hand_over:
      scheduler.hand_over(step.id);
      break;
    case Step::due:
      // No action means the entry still waits, either for its back-off to end or for a place. In
      // the unplaced retry case entry 0 is past its 500 ms, yet gets `attempt` only after
      // proved(1) frees a place.
      EXPECT_EQ(scheduler.due(step.id, now), step.action);
      break;
    case Step::retry:
      scheduler.begin_attempt(step.id);
      break;
    case Step::advance:
      now += step.by;
      break;
    case Step::widen:
      scheduler.set_places(step.count);
      // Widening never goes below the run's own number, and a run of one place stays at one: with
      // 2 places, widen(4) gives 4 and widen(0) gives 2.
      EXPECT_EQ(scheduler.places(), c.parallel <= 1 ? 1U : std::max(step.count, c.parallel));
      break;
    }
  }
  EXPECT_EQ(scheduler.places_taken(), c.places);
  EXPECT_EQ(scheduler.progress_subject(), c.subject);
  EXPECT_EQ(scheduler.first_failure(), c.failure);
}

Step start(JobId id) {
  return {.kind = Step::start, .id = id};
}
Step nothing(bool paused = false) {
  return {.kind = Step::nothing, .paused = paused};
}
Step body(JobId id, bool keeps) {
  return {.kind = Step::body, .id = id, .keeps = keeps};
}
Step proved(JobId id) {
  return {.kind = Step::proved, .id = id};
}
Step fail(JobId id, AfterFailure after) {
  return {.kind = Step::fail, .id = id, .after = after};
}
Step fail_over(JobId id, AfterFailure after) {
  return {.kind = Step::fail_over, .id = id, .after = after};
}
Step disk_full(JobId id) {
  return {.kind = Step::disk_full, .id = id};
}
Step give_up(JobId id) {
  return {.kind = Step::give_up, .id = id};
}
Step hand_over(JobId id) {
  return {.kind = Step::hand_over, .id = id};
}
Step due(JobId id, std::optional<DueAction> action) {
  return {.kind = Step::due, .id = id, .action = action};
}
Step retry(JobId id) {
  return {.kind = Step::retry, .id = id};
}
Step advance(Clock::duration by) {
  return {.kind = Step::advance, .by = by};
}
Step widen(std::uint32_t count) {
  return {.kind = Step::widen, .count = count};
}

constexpr auto kRetry = AfterFailure::retry;
constexpr auto kLast = AfterFailure::last;
constexpr auto kAttempt = DueAction::attempt;
constexpr auto kGiveUp = DueAction::give_up;

// The run's decisions for sequences of events, with no server and no clock.
TEST(DownloadScheduler, DecidesStartsPlacesRetriesAndProgress) {
  // Back-off times add up along the steps. A first failure at 0 ms is due at 500 ms; if the retry
  // fails there, the next wait is 1000 ms, so nothing is due at 1499 ms and the action comes at
  // 1500 ms. With two attempts that second failure answers `last`: other entries may still start
  // during the wait, and the action at its end is `give_up`, after which nothing new starts.
  const Case cases[] = {
      {"one at a time, the next waits until the proved entry is handed over",
       1,
       3,
       {"a", "b"},
       {start(0), nothing(), body(0, true), nothing(), proved(0), nothing(), hand_over(0),
        start(1)},
       1,
       1,
       std::nullopt},
      {"side by side, places fill in order and a pause starts nothing",
       2,
       3,
       {"a", "b", "c"},
       {start(0), nothing(true), start(1), nothing()},
       2,
       1,
       std::nullopt},
      {"two entries staged under one key never run at once",
       8,
       3,
       {"same", "same", "other"},
       {start(0), nothing(), body(0, false), proved(0), nothing(), hand_over(0), start(1)},
       1,
       1,
       std::nullopt},
      {"a body being written gives its place to the next request",
       2,
       3,
       {"a", "b", "c"},
       {start(0), start(1), body(0, false), start(2), nothing()},
       2,
       2,
       std::nullopt},
      {"once as many bodies as places wait for the writer, the next keeps its place",
       2,
       3,
       {"a", "b", "c", "d"},
       {start(0), start(1), body(0, false), start(2), body(1, false), start(3), body(2, true),
        nothing()},
       2,
       3,
       std::nullopt},
      {"back-off grows by 500 ms an attempt and the place is kept meanwhile",
       1,
       3,
       {"a"},
       {start(0), fail(0, kRetry), due(0, std::nullopt), advance(499ms), due(0, std::nullopt),
        advance(1ms), due(0, kAttempt), retry(0), fail(0, kRetry), advance(999ms),
        due(0, std::nullopt), advance(1ms), due(0, kAttempt)},
       1,
       0,
       std::nullopt},
      {"the last attempt's back-off ends in a failure that stops new starts",
       2,
       2,
       {"a", "b", "c"},
       {start(0), fail(0, kRetry), advance(500ms), due(0, kAttempt), retry(0), fail(0, kLast),
        start(1), advance(1s), due(0, kGiveUp), give_up(0), nothing(), proved(1)},
       0,
       1,
       0},
      {"an attempt that asks another server next waits for nothing, the last one still does",
       1,
       2,
       {"a"},
       {start(0), fail_over(0, kRetry), due(0, kAttempt), retry(0), fail_over(0, kLast),
        due(0, std::nullopt), advance(1s), due(0, kGiveUp)},
       1,
       0,
       std::nullopt},
      {"a full disk fails the entry at once",
       2,
       3,
       {"a", "b", "c"},
       {start(0), start(1), disk_full(1), nothing()},
       1,
       0,
       1},
      {"one at a time, a body whose write failed keeps its place for the next attempt",
       1,
       3,
       {"a", "b"},
       {start(0), body(0, true), fail(0, kRetry), nothing(), advance(500ms), due(0, kAttempt),
        retry(0), body(0, true), proved(0), hand_over(0), start(1)},
       1,
       1,
       std::nullopt},
      {"an unplaced retry that is due blocks new starts until a place is free",
       2,
       3,
       {"a", "b", "c", "d"},
       {start(0), start(1), body(0, false), start(2), fail(0, kRetry), advance(500ms),
        due(0, std::nullopt), nothing(), proved(1), nothing(), due(0, kAttempt), retry(0),
        nothing()},
       2,
       2,
       std::nullopt},
      {"wider places take small entries only; a large one waits for a place of the run's own",
       2,
       3,
       {"a", "b", "c", "d", "e", "f"},
       {start(0), start(1), nothing(), widen(4), start(2), start(3), nothing(), proved(0),
        nothing(), proved(1), nothing(), hand_over(0), hand_over(1), proved(2), start(4), nothing(),
        proved(3), start(5)},
       2,
       5,
       std::nullopt,
       {1 << 20, 1 << 20, 16 * 1024, kWideEntrySize, kWideEntrySize + 1, 0}},
      {"narrower again, nothing starts until the places taken fit",
       2,
       3,
       {"a", "b", "c", "d"},
       {start(0), widen(3), start(1), start(2), widen(0), proved(0), nothing(), proved(1),
        start(3)},
       2,
       3,
       std::nullopt,
       {1024, 1024, 1024, 1024}},
      {"one at a time stays one at a time",
       1,
       3,
       {"a", "b"},
       {start(0), widen(32), nothing()},
       1,
       0,
       std::nullopt,
       {1024, 1024}},
      {"progress names the newest entry still moving, not one being written",
       4,
       3,
       {"a", "b", "c"},
       {start(0), start(1), start(2), body(2, false), body(1, false)},
       1,
       0,
       std::nullopt},
  };
  for (const Case& c : cases)
    run(c);
}

// The first entry to fail for good is the one the run reports, whatever fails after it.
TEST(DownloadScheduler, RecordsTheFirstEntryThatFailsForGood) {
  // With one attempt allowed, the first failure is already the last, but its 500 ms wait still
  // applies.
  Scheduler scheduler(2, 1);
  scheduler.add("a");
  scheduler.add("b");
  const Clock::time_point now{};
  scheduler.start(0);
  scheduler.start(1);
  EXPECT_EQ(scheduler.attempt_failed(1, now, false), AfterFailure::last);
  EXPECT_EQ(scheduler.due(1, now + 499ms), std::nullopt);
  // The deadline is the very moment at which `due` changes its answer, so a caller that sleeps
  // until then finds something to do.
  EXPECT_EQ(scheduler.next_deadline(), std::optional(now + 500ms));
  EXPECT_EQ(scheduler.due(1, now + 500ms), DueAction::give_up);
  scheduler.give_up(1);
  // Entry 0 fails for good without a failed attempt before it. It gives its place back but must
  // not replace entry 1 as the recorded failure.
  scheduler.give_up(0);
  EXPECT_EQ(scheduler.first_failure(), std::optional<JobId>(1));
  EXPECT_EQ(scheduler.places_taken(), 0U);
  EXPECT_EQ(scheduler.next_to_start(now, false), std::nullopt);
}

// An edge a job's life does not have is a fault of the queue: it stops the process
// rather than count places wrongly.
TEST(DownloadSchedulerDeathTest, RefusesAnEdgeTheLifeOfAJobDoesNotHave) {
  Scheduler scheduler(1, 3);
  scheduler.add("a");
  // The statement runs in a child process, so the abort does not end the test program. The text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(scheduler.proved(0), "no edge from queued to verified");
}

} // namespace
} // namespace ostravel::download
