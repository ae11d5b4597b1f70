// The run's progress as a player reads it while up to eight files download at once: one bar
// for the run that never goes back, files finished of files planned, the speed and the time
// left, the file moving now with a count of the others, the bar of a check, and what the
// panels say once a run or a check has ended.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, texts, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

const MiB = 1024 ** 2;

// What the host sends for one core record: the record, then its restatement as a status text.
function restatement(record) {
  const pct = record.total > 0 ? ((record.downloaded / record.total) * 100).toFixed(1) : "0.0";
  switch (record.kind) {
    case "FileStarted":
      return `Downloading ${record.path}`;
    case "DownloadProgress":
      return `Downloading ${record.path} (${pct}%)`;
    case "FileFinished":
      return `Finished ${record.path}`;
    default:
      return record.message;
  }
}

async function relay(page, record) {
  await emit(page, "patcher-event", record);
  await emit(page, "patcher-status", restatement(record));
}

const started = (index, total, path, size = 100) => ({ kind: "FileStarted", index, total, path, size });
const progress = (path, downloaded, overall, overallTotal = 300, total = 100) => ({
  kind: "DownloadProgress",
  path,
  downloaded,
  total,
  overall_downloaded: overall,
  overall_total: overallTotal,
});
const finished = (path) => ({ kind: "FileFinished", path });

// The page's clock stands still from here on; only runFor moves it.
async function stopClock(page) {
  await page.clock.install({ time: new Date("2026-05-01T10:00:00Z") });
  await page.clock.pauseAt(new Date("2026-05-01T10:00:10Z"));
}

const SHOWN = ["status", "progressLabel", "progressPct", "filesDone", "fileLabel"];

async function openRunning() {
  const { page, pageErrors } = await harness.open();
  await page.click("#patchBtn");
  return { page, pageErrors };
}

// The run's bar again from the core's next count: a run that ends, and the next one.
async function nextRun(page) {
  await emit(page, "patcher-done", { ok: false, paused: false, error: "next case" });
  await page.click("#patchBtn");
}

describe("a run of several files at once", () => {
  test("one bar for the run, files done, the file moving now and how many others", async () => {
    const { page, pageErrors } = await openRunning();
    const A = "data/a.pak";
    const B = "data/b.pak";
    const C = "data/c.pak";
    const steps = [
      // Three transfers start; no bytes yet: no file is named.
      [
        [started(1, 3, A), started(2, 3, B), started(3, 3, C)],
        { status: "Downloading 3 files", progressLabel: "Downloading 3 files", progressPct: "0.0%", filesDone: "0 of 3 files", fileLabel: "Downloading 3 files" },
      ],
      [
        [progress(A, 40, 40)],
        { status: "Downloading data/a.pak (40.0%)", progressLabel: "Downloading data/a.pak", progressPct: "13.3%", filesDone: "0 of 3 files", fileLabel: "1/3: data/a.pak and 2 more" },
      ],
      // The core names the file started last; at 0.0% it is not shown while a.pak moves.
      [
        [progress(C, 0, 60)],
        { status: "Downloading data/a.pak (40.0%)", progressLabel: "Downloading data/a.pak", progressPct: "20.0%", filesDone: "0 of 3 files", fileLabel: "1/3: data/a.pak and 2 more" },
      ],
      [
        [progress(C, 30, 110)],
        { status: "Downloading data/c.pak (30.0%)", progressLabel: "Downloading data/c.pak", progressPct: "36.7%", filesDone: "0 of 3 files", fileLabel: "3/3: data/c.pak and 2 more" },
      ],
      // A smaller count within the run leaves the bar where it is.
      [
        [progress(C, 30, 100)],
        { status: "Downloading data/c.pak (30.0%)", progressLabel: "Downloading data/c.pak", progressPct: "36.7%", filesDone: "0 of 3 files", fileLabel: "3/3: data/c.pak and 2 more" },
      ],
      // a.pak is all there and waits to be installed: it no longer counts as moving.
      [
        [progress(A, 100, 200)],
        { status: "Downloading data/a.pak (100.0%)", progressLabel: "Downloading data/a.pak", progressPct: "66.7%", filesDone: "0 of 3 files", fileLabel: "1/3: data/a.pak and 2 more" },
      ],
      [
        [progress(B, 70, 250)],
        { status: "Downloading data/b.pak (70.0%)", progressLabel: "Downloading data/b.pak", progressPct: "83.3%", filesDone: "0 of 3 files", fileLabel: "2/3: data/b.pak and 1 more" },
      ],
      [
        [finished(A)],
        { status: "Downloading data/b.pak (70.0%)", progressLabel: "Downloading data/b.pak", progressPct: "83.3%", filesDone: "1 of 3 files", fileLabel: "2/3: data/b.pak and 1 more" },
      ],
      [
        [progress(B, 100, 300), finished(B), progress(C, 100, 300), finished(C)],
        { status: "Finished data/c.pak", progressLabel: "Downloading data/c.pak", progressPct: "100.0%", filesDone: "3 of 3 files", fileLabel: "Finished data/c.pak" },
      ],
    ];
    for (const [records, expected] of steps) {
      for (const record of records) await relay(page, record);
      assert.deepEqual(await texts(page, SHOWN), expected, JSON.stringify(records));
    }
    await emit(page, "patcher-done", { ok: true, summary: { updated_files: 3 } });
    await emit(page, "patcher-status", "Patch complete.");
    assert.deepEqual(await texts(page, SHOWN), {
      status: "Patch complete.",
      progressLabel: "Complete",
      progressPct: "100.0%",
      filesDone: "3 of 3 files",
      fileLabel: "No active download.",
    });
    assert.deepEqual(pageErrors, []);
  });

  test("a status that restates no record, such as an extraction, is shown", async () => {
    const { page } = await openRunning();
    await relay(page, started(1, 1, "data/pack.zip"));
    await relay(page, { kind: "Status", message: "Extracting data/pack.zip..." });
    assert.deepEqual(await texts(page, ["status", "progressLabel"]), {
      status: "Extracting data/pack.zip...",
      progressLabel: "Extracting data/pack.zip...",
    });
  });

  test("a status after a record whose restatement never came is shown", async () => {
    const { page } = await openRunning();
    await emit(page, "patcher-event", started(1, 2, "data/a.pak"));
    await emit(page, "patcher-log", "Resuming data/a.pak from 10 bytes...");
    await emit(page, "patcher-status", "Paused.");
    assert.equal(await page.locator("#status").textContent(), "Paused.");
  });

  test("a long path is cut in the middle and keeps its file name, with the whole path in its tooltip", async () => {
    const { page } = await openRunning();
    const path = `data/${"deeply_nested_folder/".repeat(12)}region_0042.pak`;
    await emit(page, "patcher-event", started(1, 9, path, 100));
    await emit(page, "patcher-event", started(2, 9, "b", 100));
    await emit(page, "patcher-event", progress(path, 10, 10));
    const shown = await page.evaluate(() => {
      const label = document.getElementById("fileLabel");
      const box = (el) => el.getBoundingClientRect();
      const head = label.querySelector(".path-head");
      const tail = label.querySelector(".path-tail");
      return {
        title: label.title,
        headCut: head.scrollWidth > head.clientWidth,
        tailWhole: tail.scrollWidth <= tail.clientWidth,
        inside: box(label).right >= box(tail).right && box(label).left <= box(head).left,
        tail: tail.textContent,
      };
    });
    assert.deepEqual(shown, {
      title: `1/9: ${path} and 1 more`,
      headCut: true,
      tailWhole: true,
      inside: true,
      tail: "region_0042.pak",
    });
  });

  test("after a pause, the resumed run's bar continues from what the core reports", async () => {
    const { page } = await openRunning();
    await emit(page, "patcher-event", started(1, 3, "a"));
    await emit(page, "patcher-event", progress("a", 50, 150));
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    assert.deepEqual(await texts(page, ["progressLabel", "progressPct", "speedLabel", "timeLeft"]), {
      progressLabel: "Paused",
      progressPct: "50.0%",
      speedLabel: "",
      timeLeft: "",
    });
    await page.click("#resumeBtn");
    // The resumed run plans what is left: two files.
    await emit(page, "patcher-event", started(1, 2, "a"));
    assert.deepEqual(await texts(page, ["progressPct", "filesDone"]), { progressPct: "50.0%", filesDone: "0 of 2 files" });
    await emit(page, "patcher-event", progress("a", 60, 60, 200));
    assert.deepEqual(await texts(page, ["progressPct", "filesDone"]), { progressPct: "30.0%", filesDone: "0 of 2 files" });
  });
});

describe("speed and time left", () => {
  test("the speed is taken over the last seconds; a stall brings it to 0 and hides the time left", async () => {
    const { page } = await openRunning();
    await stopClock(page);
    await emit(page, "patcher-event", started(1, 1, "a", 100 * MiB));
    await emit(page, "patcher-event", progress("a", 0, 0, 100 * MiB, 100 * MiB));
    // One report gives no speed yet.
    assert.deepEqual(await texts(page, ["speedLabel", "timeLeft"]), { speedLabel: "", timeLeft: "" });
    await page.clock.runFor(2000);
    await emit(page, "patcher-event", progress("a", 4 * MiB, 4 * MiB, 100 * MiB, 100 * MiB));
    assert.deepEqual(await texts(page, ["speedLabel", "timeLeft"]), { speedLabel: "2.00 MiB/s", timeLeft: "48 s left" });
    // A burst is smoothed over the seconds before it.
    await page.clock.runFor(2000);
    await emit(page, "patcher-event", progress("a", 16 * MiB, 16 * MiB, 100 * MiB, 100 * MiB));
    assert.deepEqual(await texts(page, ["speedLabel", "timeLeft"]), { speedLabel: "4.00 MiB/s", timeLeft: "21 s left" });
    await page.clock.runFor(7000);
    assert.deepEqual(await texts(page, ["speedLabel", "timeLeft"]), { speedLabel: "0 B/s", timeLeft: "" });
  });

  test("the time left in seconds, minutes, and hours with minutes", async () => {
    const { page } = await openRunning();
    await stopClock(page);
    const cases = [
      [45 * MiB, "45 s left"],
      [600 * MiB, "10 min left"],
      [601 * MiB, "11 min left"],
      [5430 * MiB, "1 h 31 min left"],
      [7200 * MiB, "2 h 00 min left"],
    ];
    for (const [left, expected] of cases) {
      await nextRun(page);
      const total = left + MiB;
      await emit(page, "patcher-event", progress("a", 0, 0, total, total));
      await page.clock.runFor(1000);
      await emit(page, "patcher-event", progress("a", MiB, MiB, total, total));
      assert.deepEqual(await texts(page, ["speedLabel", "timeLeft"]), { speedLabel: "1.00 MiB/s", timeLeft: expected }, `${left} bytes left`);
    }
  });
});

describe("the bar of a check", () => {
  async function barState(page) {
    return page.evaluate(() => {
      const bar = document.querySelector(".bar");
      return {
        moving: bar.classList.contains("indeterminate"),
        sweeps: getComputedStyle(bar, "::after").animationName,
        valuenow: bar.getAttribute("aria-valuenow"),
        label: document.getElementById("progressLabel").textContent,
        pct: document.getElementById("progressPct").textContent,
        width: document.getElementById("barFill").style.width,
      };
    });
  }

  const outcomes = [
    [
      "a result",
      async (page) => {
        await emit(page, "patcher-check-result", { version: "0.4.2", channel: "beta", update_count: 0, update_bytes: 0, updates: [] });
        await emit(page, "patcher-status", "0 update(s) available.");
      },
      { status: "0 update(s) available.", label: "Ready" },
    ],
    [
      "a failure",
      async (page) => {
        await emit(page, "patcher-log", "Check failed: HTTP 404");
        await emit(page, "patcher-status", "Check failed.");
      },
      { status: "Check failed.", label: "Check failed" },
    ],
  ];

  for (const [name, end, expected] of outcomes) {
    test(`after a completed patch, a check moves the bar with no percentage until ${name}`, async () => {
      const { page } = await harness.open({ bridge: { responses: { check_updates: { pending: true } } } });
      await page.click("#patchBtn");
      await emit(page, "patcher-done", { ok: true, summary: {} });
      await page.click("#checkBtn");
      await emit(page, "patcher-status", "Downloading manifest...");
      assert.deepEqual(await barState(page), {
        moving: true,
        sweeps: "bar-sweep",
        valuenow: null,
        label: "Checking for updates...",
        pct: "",
        width: "0%",
      });
      await end(page);
      assert.deepEqual(await barState(page), {
        moving: false,
        sweeps: "none",
        valuenow: "0.0",
        label: expected.label,
        pct: "0.0%",
        width: "0%",
      });
      assert.equal(await page.locator("#status").textContent(), expected.status);
    });
  }
});

// A repair first reads every file of the install: a long wait with no byte counts, shown as
// work under way, never as "Ready 0 %".
describe("the bar while a repair checks the install", () => {
  test("moves with no percentage through the checking, then shows the run's bytes", async () => {
    const { page } = await harness.open();
    await page.click("#repairBtn");
    await emit(page, "patcher-event", { kind: "Status", message: "Downloading manifest..." });
    await emit(page, "patcher-status", "Downloading manifest...");
    await emit(page, "patcher-log", "Manifest loaded: version=0.4.2 channel=beta files=3000");
    await emit(page, "patcher-log", "Install folder: /games/Ostravel");
    const bar = () =>
      page.evaluate(() => ({
        moving: document.querySelector(".bar").classList.contains("indeterminate"),
        pct: document.getElementById("progressPct").textContent,
      }));
    assert.deepEqual(await bar(), { moving: true, pct: "" });
    assert.notEqual(await page.locator("#progressLabel").textContent(), "Ready");
    await emit(page, "patcher-event", { kind: "FileStarted", index: 1, total: 2, path: "a", size: 10 });
    await emit(page, "patcher-event", { kind: "DownloadProgress", path: "a", downloaded: 5, total: 10, overall_downloaded: 5, overall_total: 20 });
    assert.deepEqual(await bar(), { moving: false, pct: "25.0%" });
  });
});

describe("the panels after a run ends", () => {
  const outcomes = [
    [
      "completed",
      { ok: true, summary: { updated_files: 2, manifest_version: "0.4.3" } },
      { status: "Patch complete.", progressLabel: "Complete", progressPct: "100.0%", versionText: "Version 0.4.3 — up to date." },
    ],
    [
      "paused",
      { ok: false, paused: true, error: "Paused" },
      { status: "Paused.", progressLabel: "Paused", progressPct: "25.0%", versionText: "Version 0.4.2 — 2 update(s), 300 B." },
    ],
    [
      "failed",
      { ok: false, paused: false, error: "HTTP status 503 for data/b.pak" },
      { status: "Patch failed.", progressLabel: "Patch failed", progressPct: "25.0%", versionText: "Version 0.4.2 — 2 update(s), 300 B." },
    ],
  ];
  for (const [name, payload, expected] of outcomes) {
    test(`${name}: nothing says a download is under way, and the header agrees`, async () => {
      const { page } = await harness.open();
      await stopClock(page);
      await emit(page, "patcher-check-result", { version: "0.4.2", channel: "beta", update_count: 2, update_bytes: 300, updates: [] });
      await page.click("#patchBtn");
      await emit(page, "patcher-event", started(1, 2, "data/a.pak"));
      await emit(page, "patcher-event", started(2, 2, "data/b.pak"));
      await emit(page, "patcher-event", progress("data/a.pak", 0, 0, 400));
      await page.clock.runFor(2000);
      await emit(page, "patcher-event", progress("data/a.pak", 100, 100, 400));
      assert.notEqual(await page.locator("#speedLabel").textContent(), "");
      await emit(page, "patcher-done", payload);
      const shown = await texts(page, ["status", "progressLabel", "progressPct", "versionText", "fileLabel", "speedLabel", "timeLeft"]);
      assert.deepEqual(shown, { ...expected, fileLabel: "No active download.", speedLabel: "", timeLeft: "" });
      // A second later, no speed comes back.
      await page.clock.runFor(1500);
      assert.equal(await page.locator("#speedLabel").textContent(), "");
    });
  }
});
