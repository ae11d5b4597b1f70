// The action and window buttons: the command each one calls, its texts on success and on
// failure, and the button states Idle, Busy and Paused with the transitions between them.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BUSY, IDLE, PAUSED, buttonState, calls, emit, logLines, texts, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

async function progress(page) {
  return page.evaluate(() => ({
    label: document.getElementById("progressLabel").textContent,
    pct: document.getElementById("progressPct").textContent,
    width: document.getElementById("barFill").style.width,
  }));
}

async function openIdle(responses = {}) {
  const opened = await harness.open({ bridge: { responses } });
  await opened.page.evaluate(() => {
    document.getElementById("log").textContent = "";
    window.__fake.calls.length = 0;
  });
  return opened.page;
}

// Puts the page into Busy and then Paused the way the host would.
async function runUntilPaused(page) {
  await page.click("#patchBtn");
  await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
  await page.evaluate(() => {
    document.getElementById("log").textContent = "";
    window.__fake.calls.length = 0;
  });
}

describe("commands", () => {
  const cases = [
    {
      button: "checkBtn",
      call: ["check_updates"],
      ok: { log: ["Checking for updates..."], status: "Checking for updates...", buttons: IDLE },
      failed: {
        error: "manifest worker could not start",
        log: ["Checking for updates...", "Check failed to start: manifest worker could not start"],
        status: "Check failed.",
        buttons: IDLE,
        progress: { label: "Check failed", pct: "0.0%", width: "0%" },
      },
    },
    {
      button: "patchBtn",
      call: ["start_patch", { repair: false }],
      ok: { log: ["Starting patch..."], status: "Ready", buttons: BUSY, progress: { label: "Starting patch", pct: "", width: "0%" } },
      failed: {
        error: "Patcher is already running",
        log: ["Starting patch...", "Patch start failed: Patcher is already running"],
        status: "Ready",
        buttons: IDLE,
        progress: { label: "Patch start failed", pct: "0.0%", width: "0%" },
      },
    },
    {
      button: "repairBtn",
      call: ["start_patch", { repair: true }],
      ok: { log: ["Starting repair..."], status: "Ready", buttons: BUSY, progress: { label: "Starting repair", pct: "", width: "0%" } },
      failed: {
        error: "Patch state lock failed",
        log: ["Starting repair...", "Repair start failed: Patch state lock failed"],
        status: "Ready",
        buttons: IDLE,
        progress: { label: "Repair start failed", pct: "0.0%", width: "0%" },
      },
    },
    {
      button: "playBtn",
      call: ["launch_game_cmd"],
      ok: { log: ["Game launched."], status: "Ready", buttons: IDLE },
      failed: {
        error: "Game executable not found: /games/Ostravel/Ostravel.exe",
        log: ["Launch failed: Game executable not found: /games/Ostravel/Ostravel.exe"],
        status: "Ready",
        buttons: IDLE,
      },
    },
    {
      button: "folderBtn",
      call: ["open_install_folder_cmd"],
      ok: { log: [], status: "Ready", buttons: IDLE },
      failed: {
        error: "Failed to open folder",
        log: ["Open folder failed: Failed to open folder"],
        status: "Ready",
        buttons: IDLE,
      },
    },
    {
      button: "minimizeBtn",
      call: ["minimize_window"],
      ok: { log: [], status: "Ready", buttons: IDLE },
      failed: { error: "window gone", log: ["Minimize failed: window gone"], status: "Ready", buttons: IDLE },
    },
    {
      button: "closeBtn",
      call: ["close_window"],
      ok: { log: [], status: "Ready", buttons: IDLE },
      failed: { error: "window gone", log: ["Close failed: window gone"], status: "Ready", buttons: IDLE },
    },
  ];

  for (const { button, call, ok, failed } of cases) {
    for (const [outcome, expected] of [["succeeds", ok], ["fails", failed]]) {
      test(`${button}: ${call[0]} ${outcome}`, async () => {
        const response = expected.error === undefined ? {} : { error: expected.error };
        const page = await openIdle({ [call[0]]: response });
        await page.click(`#${button}`);
        await page.waitForFunction(() => window.__fake.calls.length === 1);
        // Let the awaited command settle before reading the page.
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        assert.deepEqual(await calls(page), [call]);
        assert.deepEqual(await logLines(page), expected.log);
        assert.equal(await page.locator("#status").textContent(), expected.status);
        assert.deepEqual(await buttonState(page), expected.buttons);
        if (expected.progress) assert.deepEqual(await progress(page), expected.progress);
      });
    }
  }

  test("Clear empties the log and calls nothing", async () => {
    const page = await openIdle();
    await page.click("#playBtn");
    await page.waitForFunction(() => document.getElementById("log").textContent !== "");
    await page.click("#clearLogBtn");
    assert.equal(await page.locator("#log").textContent(), "");
    assert.deepEqual(await calls(page), [["launch_game_cmd"]]);
  });

  test("nothing in the page refuses a second Check, or Patch, while a check is pending", async () => {
    const page = await openIdle({ check_updates: { pending: true } });
    await page.click("#checkBtn");
    await page.click("#checkBtn");
    await page.click("#patchBtn");
    assert.deepEqual(await calls(page), [["check_updates"], ["check_updates"], ["start_patch", { repair: false }]]);
  });
});

describe("button states", () => {
  test("Pause then Resume, through to completion", async () => {
    const page = await openIdle({ pause_patch: { pending: true } });
    await page.click("#patchBtn");
    assert.deepEqual(await buttonState(page), BUSY);

    await emit(page, "patcher-event", { kind: "DownloadProgress", path: "data/a.pak", downloaded: 50, total: 100, overall_downloaded: 25, overall_total: 100 });
    await page.click("#pauseBtn");
    // Pause is disabled from the moment it is pressed.
    assert.deepEqual(await buttonState(page), { ...BUSY, pauseBtn: "disabled" });
    assert.equal(await page.locator("#status").textContent(), "Pausing after current chunk...");
    assert.deepEqual(await progress(page), { label: "Pausing...", pct: "25.0%", width: "25%" });
    await page.evaluate(() => window.__fake.settle("pause_patch", { result: null }));
    assert.deepEqual(await buttonState(page), { ...BUSY, pauseBtn: "disabled" });

    await emit(page, "patcher-log", "Patch paused. Click Resume to continue from the partial download.");
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    assert.deepEqual(await buttonState(page), PAUSED);
    assert.equal(await page.locator("#status").textContent(), "Paused.");
    assert.deepEqual(await progress(page), { label: "Paused", pct: "25.0%", width: "25%" });
    assert.equal(await page.locator("#resumeBtn").isVisible(), true);
    // Resume is the primary action and looks unlike Patch, which steps back beside it.
    const looks = await page.evaluate(() =>
      ["patchBtn", "resumeBtn"].map((id) => {
        const button = document.getElementById(id);
        return { primary: button.classList.contains("primary"), background: getComputedStyle(button).backgroundImage };
      }),
    );
    assert.deepEqual(looks.map((look) => look.primary), [false, true]);
    assert.notEqual(looks[0].background, looks[1].background);

    await page.click("#resumeBtn");
    assert.deepEqual(await buttonState(page), BUSY);
    assert.equal(await page.locator("#resumeBtn").isVisible(), false);
    assert.equal(await page.locator("#status").textContent(), "Resuming patch...");
    // The bar and percentage stay where the paused run left them.
    assert.deepEqual(await progress(page), { label: "Resuming...", pct: "25.0%", width: "25%" });

    await emit(page, "patcher-log", "Patch complete.");
    await emit(page, "patcher-done", { ok: true, summary: { updated_files: 1 } });
    assert.deepEqual(await buttonState(page), IDLE);
    assert.deepEqual(await progress(page), { label: "Complete", pct: "100.0%", width: "100%" });
    // The widest percentage shows whole, not cut to an ellipsis.
    const pct = await page.locator("#progressPct").evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(pct[0] <= pct[1], `"100.0%" needs ${pct[0]} px of ${pct[1]}`);
    assert.equal(await page.locator("#patchBtn").getAttribute("class"), "primary");

    assert.deepEqual(await calls(page), [
      ["start_patch", { repair: false }],
      ["pause_patch"],
      ["start_patch", { repair: false }],
    ]);
    assert.deepEqual(await logLines(page), [
      "Starting patch...",
      "Pause requested. The launcher will stop after the current download chunk is written.",
      "Patch paused. Click Resume to continue from the partial download.",
      "Resuming patch...",
      "Patch complete.",
    ]);
    // The page's own lines (not the host's) go to the support log.
    assert.deepEqual(await page.evaluate(() => window.__fake.supportLog.slice(-3)), [
      "Starting patch...",
      "Pause requested. The launcher will stop after the current download chunk is written.",
      "Resuming patch...",
    ]);
  });

  test("a failed pause request logs and enables Pause again while Busy", async () => {
    const page = await openIdle({ pause_patch: { error: "No patch is currently running" } });
    await page.click("#patchBtn");
    await page.click("#pauseBtn");
    await page.waitForFunction(() => document.getElementById("log").textContent.includes("Pause failed"));
    assert.deepEqual(await buttonState(page), BUSY);
    assert.equal((await logLines(page)).at(-1), "Pause failed: No patch is currently running");
  });

  test("a failed resume leaves Busy for Idle with the pause flag cleared", async () => {
    const page = await openIdle({ start_patch: { pending: true } });
    await page.click("#patchBtn");
    await page.evaluate(() => window.__fake.settle("start_patch", { result: null }));
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    await page.click("#resumeBtn");
    assert.deepEqual(await buttonState(page), BUSY);
    await page.evaluate(() => window.__fake.settle("start_patch", { error: "Patcher is already running" }));
    await page.waitForFunction(() => document.getElementById("log").textContent.includes("Resume failed"));
    assert.deepEqual(await buttonState(page), IDLE);
    assert.equal((await logLines(page)).at(-1), "Resume failed: Patcher is already running");
  });

  test("Patch pressed while Paused starts a run and resets the bar", async () => {
    const page = await openIdle();
    await emit(page, "patcher-event", { kind: "DownloadProgress", path: "a", downloaded: 1, total: 2, overall_downloaded: 3, overall_total: 4 });
    await runUntilPaused(page);
    await emit(page, "patcher-event", { kind: "DownloadProgress", path: "a", downloaded: 1, total: 2, overall_downloaded: 3, overall_total: 4 });
    assert.deepEqual(await buttonState(page), PAUSED);
    await page.click("#patchBtn");
    assert.deepEqual(await buttonState(page), BUSY);
    assert.deepEqual(await progress(page), { label: "Starting patch", pct: "", width: "0%" });
    assert.deepEqual(await calls(page), [["start_patch", { repair: false }]]);
  });

  test("Repair pressed while Paused enters Busy and hides Resume", async () => {
    const page = await openIdle();
    await runUntilPaused(page);
    await page.click("#repairBtn");
    assert.deepEqual(await buttonState(page), BUSY);
    assert.deepEqual(await calls(page), [["start_patch", { repair: true }]]);
  });

  test("a failed run leaves Busy for Idle, keeps the bar where it stopped and says it failed", async () => {
    const page = await openIdle();
    await page.click("#patchBtn");
    await emit(page, "patcher-event", { kind: "DownloadProgress", path: "a", downloaded: 1, total: 2, overall_downloaded: 1, overall_total: 4 });
    await emit(page, "patcher-log", "Patch failed: Size mismatch for data/a.pak");
    await emit(page, "patcher-done", { ok: false, paused: false, error: "Size mismatch for data/a.pak" });
    assert.deepEqual(await buttonState(page), IDLE);
    assert.equal((await logLines(page)).at(-1), "Patch failed: Size mismatch for data/a.pak");
    assert.deepEqual(await texts(page, ["status", "progressLabel", "progressPct", "fileLabel"]), {
      status: "Patch failed.",
      progressLabel: "Patch failed",
      progressPct: "25.0%",
      fileLabel: "No active download.",
    });
  });

  test("patcher-done is handled the same in any state", async () => {
    const page = await openIdle();
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    assert.deepEqual(await buttonState(page), PAUSED);
    await emit(page, "patcher-done", { ok: true });
    assert.deepEqual(await buttonState(page), IDLE);
    await runUntilPaused(page);
    await emit(page, "patcher-done", { ok: false, paused: false, error: "x" });
    // Leaving Busy keeps the pause flag as it was; from Paused a failure report changes nothing.
    assert.deepEqual(await buttonState(page), PAUSED);
  });

  test("Check, Play and Open Folder leave the Busy and Paused states unchanged", async () => {
    const page = await openIdle();
    await runUntilPaused(page);
    for (const id of ["checkBtn", "playBtn", "folderBtn", "clearLogBtn", "minimizeBtn"]) await page.click(`#${id}`);
    assert.deepEqual(await buttonState(page), PAUSED);
    await page.click("#resumeBtn");
    for (const id of ["clearLogBtn", "minimizeBtn", "closeBtn"]) await page.click(`#${id}`);
    assert.deepEqual(await buttonState(page), BUSY);
  });
});
