// The five host events: status and log texts, the check result with its 12-line limit, the
// patcher records with their progress and byte formats, and the three shapes of "patcher-done".

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BUSY, IDLE, PAUSED, buttonState, emit, logLines, texts, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

const GiB = 1024 ** 3;

async function openClean() {
  const { page, pageErrors } = await harness.open();
  await page.evaluate(() => {
    document.getElementById("log").textContent = "";
  });
  return { page, pageErrors };
}

function updates(count) {
  return Array.from({ length: count }, (_, i) => ({
    path: `data/file${i + 1}.pak`,
    display_name: `file${i + 1}.pak`,
    size: 10,
    reason: i % 2 ? "size mismatch" : "missing",
    needs_update: true,
    is_package: false,
  }));
}

function checkResult(overrides = {}) {
  return {
    channel: "beta",
    file_count: 40,
    update_bytes: 1536,
    update_count: 2,
    updates: updates(2),
    version: "0.4.2",
    ...overrides,
  };
}

const PROGRESS_IDS = ["status", "progressLabel", "progressPct", "fileLabel", "bytesLabel"];

describe("patcher-status and patcher-log", () => {
  test("status replaces the status text; log appends one time-stamped line", async () => {
    const { page } = await openClean();
    await emit(page, "patcher-status", "Downloading manifest...");
    await emit(page, "patcher-status", "3 update(s) available.");
    await emit(page, "patcher-log", "Check failed: HTTP 404");
    await emit(page, "patcher-log", "<b>not markup</b>");
    assert.equal(await page.locator("#status").textContent(), "3 update(s) available.");
    assert.deepEqual(await logLines(page), ["Check failed: HTTP 404", "<b>not markup</b>"]);
    assert.equal(await page.locator("#log b").count(), 0);
  });

  test("a long log scrolls to its end", async () => {
    const { page } = await openClean();
    for (let i = 0; i < 80; i++) await emit(page, "patcher-log", `line ${i}`);
    const { top, height, client } = await page.evaluate(() => {
      const log = document.getElementById("log");
      return { top: log.scrollTop, height: log.scrollHeight, client: log.clientHeight };
    });
    assert.ok(height > client, "the log overflows its panel");
    assert.ok(top + client >= height - 1, `scrolled to the end (${top} + ${client} of ${height})`);
  });
});

describe("patcher-check-result", () => {
  test("version line, channel pill and summary log; buttons, status and progress untouched", async () => {
    const { page } = await openClean();
    await emit(page, "patcher-check-result", checkResult());
    assert.deepEqual(await texts(page, ["versionText", "channelPill", "status", "progressLabel", "progressPct"]), {
      versionText: "Version 0.4.2 — 2 update(s), 1.50 KiB.",
      channelPill: "beta",
      status: "Ready",
      progressLabel: "Ready",
      progressPct: "0%",
    });
    assert.deepEqual(await logLines(page), [
      "Check complete: 2 update(s), 1.50 KiB.",
      "  update: data/file1.pak (missing)",
      "  update: data/file2.pak (size mismatch)",
    ]);
    assert.deepEqual(await buttonState(page), IDLE);
  });

  test("empty or missing version and channel show unknown and dev", async () => {
    const { page } = await openClean();
    for (const payload of [
      checkResult({ version: "", channel: "", update_count: 0, update_bytes: 0, updates: [] }),
      { update_count: 0, update_bytes: 0 },
    ]) {
      await page.evaluate(() => {
        document.getElementById("channelPill").textContent = "beta";
      });
      await emit(page, "patcher-check-result", payload);
      assert.deepEqual(await texts(page, ["versionText", "channelPill"]), {
        versionText: "Version unknown — 0 update(s), 0 B.",
        channelPill: "dev",
      });
    }
    assert.deepEqual(await logLines(page), ["Check complete: 0 update(s), 0 B.", "Check complete: 0 update(s), 0 B."]);
  });

  for (const [count, expectMore] of [
    [12, null],
    [13, "  ...and 1 more."],
    [40, "  ...and 28 more."],
  ]) {
    test(`${count} updates log the first 12${expectMore ? " and a count of the rest" : ""}`, async () => {
      const { page } = await openClean();
      await emit(page, "patcher-check-result", checkResult({ update_count: count, updates: updates(count) }));
      const lines = await logLines(page);
      const updateLines = lines.filter((line) => line.startsWith("  update: "));
      assert.equal(updateLines.length, 12);
      assert.equal(updateLines[0], "  update: data/file1.pak (missing)");
      assert.equal(updateLines[11], "  update: data/file12.pak (size mismatch)");
      assert.equal(lines.length, 1 + 12 + (expectMore ? 1 : 0));
      if (expectMore) assert.equal(lines.at(-1), expectMore);
    });
  }
});

describe("patcher-event", () => {
  test("FileStarted, DownloadProgress and FileFinished update status, bar, file and byte labels", async () => {
    const { page } = await openClean();
    await page.click("#patchBtn");
    await emit(page, "patcher-event", { kind: "FileStarted", index: 2, total: 5, path: "data/world.pak", size: 5 * GiB, display_name: "world.pak" });
    assert.deepEqual(await texts(page, PROGRESS_IDS), {
      status: "Downloading data/world.pak",
      progressLabel: "Downloading data/world.pak",
      progressPct: "0.0%",
      fileLabel: "2/5: data/world.pak",
      bytesLabel: "5.00 GiB",
    });

    await emit(page, "patcher-event", {
      kind: "DownloadProgress",
      path: "data/world.pak",
      downloaded: 1,
      total: 3,
      overall_downloaded: 1536,
      overall_total: 2048,
    });
    assert.deepEqual(await texts(page, PROGRESS_IDS), {
      status: "Downloading data/world.pak (33.3%)",
      progressLabel: "Downloading data/world.pak",
      progressPct: "75.0%",
      fileLabel: "2/5: data/world.pak",
      bytesLabel: "1 B / 3 B — overall 1.50 KiB / 2.00 KiB",
    });
    assert.equal(await page.evaluate(() => document.getElementById("barFill").style.width), "75%");

    await emit(page, "patcher-event", { kind: "FileFinished", path: "data/world.pak" });
    assert.deepEqual(await texts(page, ["status", "fileLabel", "progressPct"]), {
      status: "Finished data/world.pak",
      fileLabel: "Finished data/world.pak",
      progressPct: "75.0%",
    });

    // The next file leaves the run's bar where it is.
    await emit(page, "patcher-event", { kind: "FileStarted", index: 3, total: 5, path: "b", size: 0 });
    assert.deepEqual(await texts(page, ["progressPct", "bytesLabel"]), { progressPct: "75.0%", bytesLabel: "0 B" });

    await emit(page, "patcher-event", { kind: "Status", message: "Extracting data/world.pak" });
    assert.deepEqual(await texts(page, ["status", "progressLabel"]), {
      status: "Downloading b",
      progressLabel: "Extracting data/world.pak",
    });
    assert.deepEqual(await buttonState(page), BUSY);
    assert.deepEqual(await logLines(page), ["Starting patch..."]);
  });

  test("percentages: zero totals give 0.0%; the bar is clamped to 0..100", async () => {
    const { page } = await openClean();
    await page.click("#patchBtn");
    const cases = [
      // [downloaded, total, overall_downloaded, overall_total] -> [file %, bar %, width]
      [[5, 0, 5, 0], ["0.0", "0.0%", "0%"]],
      [[10, 10, 10, 10], ["100.0", "100.0%", "100%"]],
      [[1, 8, 150, 100], ["12.5", "100.0%", "100%"]],
      [[1, 8, -20, 100], ["12.5", "0.0%", "0%"]],
      [[1, 8, "many", 100], ["12.5", "0.0%", "0%"]],
      [[2, 3, 1, 3], ["66.7", "33.3%", "33.3333%"]],
    ];
    for (const [[downloaded, total, overallDownloaded, overallTotal], [file, pct, width]] of cases) {
      // Each case in a run of its own: within a run the bar never goes back.
      await emit(page, "patcher-done", { ok: false, paused: false, error: "next case" });
      await page.click("#patchBtn");
      await emit(page, "patcher-event", {
        kind: "DownloadProgress",
        path: "p",
        downloaded,
        total,
        overall_downloaded: overallDownloaded,
        overall_total: overallTotal,
      });
      const shown = await page.evaluate(() => ({
        status: document.getElementById("status").textContent,
        pct: document.getElementById("progressPct").textContent,
        width: document.getElementById("barFill").style.width,
      }));
      assert.deepEqual(shown, { status: `Downloading p (${file}%)`, pct, width }, JSON.stringify([downloaded, total, overallDownloaded, overallTotal]));
    }
  });

  test("byte counts are formatted in B, KiB, MiB and GiB", async () => {
    const { page } = await openClean();
    const cases = [
      [0, "0 B"],
      [undefined, "0 B"],
      ["lots", "0 B"],
      [512, "512 B"],
      [1023, "1023 B"],
      [1024, "1.00 KiB"],
      [1536, "1.50 KiB"],
      [1024 * 1024 - 1, "1024.00 KiB"],
      [3.25 * 1024 * 1024, "3.25 MiB"],
      [5 * GiB, "5.00 GiB"],
      [2048 * GiB, "2048.00 GiB"],
    ];
    for (const [size, expected] of cases) {
      await emit(page, "patcher-event", { kind: "FileStarted", index: 1, total: 1, path: "p", size });
      assert.equal(await page.locator("#bytesLabel").textContent(), expected, `size ${size}`);
    }
  });

  test("records without a kind, or of another kind, change nothing", async () => {
    const { page, pageErrors } = await openClean();
    await page.click("#patchBtn");
    await emit(page, "patcher-event", { kind: "FileStarted", index: 1, total: 2, path: "a", size: 10 });
    const before = await texts(page, [...PROGRESS_IDS, "log"]);
    for (const payload of [
      null,
      {},
      { path: "x", message: "y" },
      { kind: "Log", message: "core log line" },
      { kind: "Done", ok: true, message: "done" },
      { kind: "Something", path: "z" },
    ]) {
      await emit(page, "patcher-event", payload);
    }
    assert.deepEqual(await texts(page, [...PROGRESS_IDS, "log"]), before);
    assert.deepEqual(await buttonState(page), BUSY);
    assert.deepEqual(pageErrors, []);
  });
});

describe("patcher-done", () => {
  const shapes = [
    {
      name: "completed",
      payload: { ok: true, summary: { updated_files: 3, skipped_files: 1 } },
      buttons: IDLE,
      status: "Patch complete.",
      progress: { progressLabel: "Complete", progressPct: "100.0%" },
      log: "Patch complete.",
    },
    {
      name: "paused",
      payload: { ok: false, paused: true, error: "Paused" },
      buttons: PAUSED,
      status: "Paused.",
      progress: { progressLabel: "Paused", progressPct: "0.0%" },
      log: "Patch paused. Click Resume to continue.",
    },
    {
      name: "failed",
      payload: { ok: false, paused: false, error: "HTTP status 503 for data/a.pak" },
      buttons: IDLE,
      status: "Patch failed.",
      progress: { progressLabel: "Patch failed", progressPct: "0.0%" },
      log: "Patch failed: HTTP status 503 for data/a.pak",
    },
    {
      // The host's status after the outcome says, for a failure a player can act on, what
      // happened and what to do.
      name: "failed, server unreachable",
      payload: { ok: false, paused: false, error: "Failed to download data/a.pak" },
      buttons: IDLE,
      status: "Cannot reach the update server. Check your internet connection, then try again.",
      progress: { progressLabel: "Patch failed", progressPct: "0.0%" },
      log: "Patch failed: Failed to download data/a.pak: Couldn't connect to server",
    },
  ];
  for (const { name, payload, buttons, status, progress, log } of shapes) {
    test(`${name}: buttons, status, progress and the outcome logged once`, async () => {
      const { page } = await openClean();
      await page.click("#patchBtn");
      await emit(page, "patcher-event", { kind: "FileStarted", index: 1, total: 1, path: "a", size: 1 });
      // What the host sends at the end of a run: its log line, the outcome, its status.
      await emit(page, "patcher-log", log);
      await emit(page, "patcher-done", payload);
      await emit(page, "patcher-status", status);
      assert.deepEqual(await buttonState(page), buttons);
      assert.deepEqual(await texts(page, ["status", "progressLabel", "progressPct"]), { status, ...progress });
      assert.deepEqual(await logLines(page), ["Starting patch...", log]);
      assert.equal(await page.locator("#fileLabel").textContent(), "No active download.");
    });
  }
});
