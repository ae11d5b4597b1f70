// Start-up: the page before its script runs, with a bridge, without one, and when the first
// command or an event subscription fails.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  ACTION_BUTTONS,
  BUSY,
  IDLE,
  PAUSED,
  STARTING,
  UI_STATE,
  buttonState,
  calls,
  emit,
  logLines,
  texts,
  usePageHarness,
} from "./support/harness.mjs";

const harness = usePageHarness();

const GUIDANCE = [
  "Ostravel API was not injected into window.__OSTRAVEL__.",
  "Fix: launcher/host/shell.json must include app.withGlobalBridge = true.",
  "Also make sure you are running with `./dev run`, not opening index.html directly in a browser.",
];
const EVENT_NAMES = ["patcher-status", "patcher-log", "patcher-check-result", "patcher-event", "patcher-done"];

describe("start-up", () => {
  test("before the controller runs the page shows its initial texts and no Resume button", async () => {
    const page = await harness.context.newPage();
    try {
      await page.route("**/main.js", (route) => route.abort());
      await page.goto(harness.server.url);
      assert.deepEqual(
        await texts(page, ["status", "progressLabel", "progressPct", "fileLabel", "bytesLabel", "installDir", "gameExe", "channelPill", "versionText", "log"]),
        {
          status: "Loading...",
          progressLabel: "Ready",
          progressPct: "0%",
          fileLabel: "No active download.",
          bytesLabel: "",
          installDir: "...",
          gameExe: "...",
          channelPill: "dev",
          versionText: "Manifest not checked yet.",
          log: "",
        },
      );
      assert.equal(await page.locator("#resumeBtn").isVisible(), false);
      assert.equal(await page.title(), "Ostravel Launcher");
    } finally {
      await page.close();
    }
  });

  test("with a bridge: paths shown, Ready, Idle buttons, two log lines, five events in order", async () => {
    const { page, pageErrors } = await harness.open();
    assert.deepEqual(await texts(page, ["status", "installDir", "gameExe"]), {
      status: "Ready",
      installDir: UI_STATE.install_dir,
      gameExe: UI_STATE.game_exe,
    });
    assert.deepEqual(await buttonState(page), IDLE);
    assert.deepEqual(await logLines(page), [
      `Install folder: ${UI_STATE.install_dir}`,
      `Manifest: ${UI_STATE.manifest_url}`,
    ]);
    assert.deepEqual(await calls(page), [["get_ui_state"]]);
    assert.deepEqual(await page.evaluate(() => window.__fake.listened), EVENT_NAMES);
    assert.deepEqual(pageErrors, []);
  });

  test("log lines carry the local time of day in brackets", async () => {
    const { page } = await harness.open();
    const raw = await page.locator("#log").textContent();
    const expectedTime = await page.evaluate(() => new Date().toLocaleTimeString());
    const first = raw.split("\n")[0];
    assert.match(first, /^\[[^\]]+\] Install folder: /);
    // Same format as the web view's own time of day (the seconds may have moved on).
    assert.equal(first.slice(1, first.indexOf("]")).length, expectedTime.length);
    assert.ok(raw.endsWith("\n"));
  });

  test("buttons stay disabled while get_ui_state is pending", async () => {
    const { page } = await harness.open({
      bridge: { responses: { get_ui_state: { pending: true } } },
      untilReady: false,
    });
    await page.waitForFunction(() => window.__fake.pending.get_ui_state?.length === 1);
    assert.deepEqual(await buttonState(page), STARTING);
    assert.equal(await page.locator("#status").textContent(), "Loading...");
    await page.evaluate(() => window.__fake.settle("get_ui_state", { result: { install_dir: "C:\\Games\\Ostravel", manifest_url: "u", game_exe: "Ostravel.exe" } }));
    await page.waitForFunction(() => window.__fake.listened.length === 5);
    assert.deepEqual(await buttonState(page), IDLE);
    assert.equal(await page.locator("#installDir").textContent(), "C:\\Games\\Ostravel");
  });

  test("loaded again while the host runs a patch: Busy with Pause enabled, and the run's events follow", async () => {
    const { page } = await harness.open({
      bridge: { responses: { get_ui_state: { result: { ...UI_STATE, running: true } } } },
    });
    assert.deepEqual(await buttonState(page), BUSY);
    assert.deepEqual(await texts(page, ["status", "progressLabel"]), {
      status: "Patch in progress...",
      progressLabel: "Patch in progress",
    });
    assert.deepEqual((await logLines(page)).slice(2), ["A patch is in progress."]);
    await page.click("#pauseBtn");
    assert.deepEqual((await calls(page)).at(-1), ["pause_patch"]);
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    assert.deepEqual(await buttonState(page), PAUSED);
  });

  test("get_ui_state failing: failure status and log line, placeholders kept, buttons Idle, events subscribed", async () => {
    const { page } = await harness.open({
      bridge: { responses: { get_ui_state: { error: "base directory not found" } } },
    });
    assert.deepEqual(await texts(page, ["status", "installDir", "gameExe"]), {
      status: "Failed to load launcher.",
      installDir: "...",
      gameExe: "...",
    });
    assert.deepEqual(await logLines(page), ["Launcher startup error: base directory not found"]);
    assert.deepEqual(await buttonState(page), IDLE);
    assert.deepEqual(await page.evaluate(() => window.__fake.listened), EVENT_NAMES);
  });

  test("a failed subscription stops the ones after it and is logged once", async () => {
    const { page } = await harness.open({ bridge: { failListen: "patcher-check-result" } });
    assert.deepEqual(await page.evaluate(() => window.__fake.listened), [
      "patcher-status",
      "patcher-log",
      "patcher-check-result",
    ]);
    const lines = await logLines(page);
    assert.equal(lines.at(-1), "Failed to register Ostravel events: event patcher-check-result is not allowed");
    assert.equal(lines.filter((line) => line.startsWith("Failed to register")).length, 1);
    assert.deepEqual(await buttonState(page), IDLE);
  });

  for (const [name, bridge] of [
    ["no bridge object", false],
    ["a bridge without core", { shape: "no-core" }],
    ["a bridge whose core.invoke is not a function", { shape: "no-invoke" }],
    ["a bridge without event", { shape: "no-event" }],
    ["a bridge without event.listen", { shape: "no-listen" }],
  ]) {
    test(`${name}: not-available status, three guidance lines, buttons disabled`, async () => {
      const { page } = await harness.open({ bridge });
      assert.equal(await page.locator("#status").textContent(), "Ostravel API not available");
      assert.deepEqual(await logLines(page), GUIDANCE);
      assert.deepEqual(await buttonState(page), STARTING);
      assert.deepEqual(await texts(page, ["installDir", "gameExe"]), { installDir: "...", gameExe: "..." });
      if (bridge !== false) {
        assert.deepEqual(await page.evaluate(() => window.__fake.calls), []);
        assert.deepEqual(await page.evaluate(() => window.__fake.listened), []);
      }
    });
  }

  test("without a bridge each action button only logs its Cannot line; window buttons stay silent", async () => {
    const { page } = await harness.open({ bridge: false });
    await page.evaluate(() => {
      document.getElementById("log").textContent = "";
    });
    // The buttons are disabled; enable them to reach the handlers behind them.
    await page.evaluate((ids) => ids.forEach((id) => (document.getElementById(id).disabled = false)), ACTION_BUTTONS);
    await page.evaluate(() => document.getElementById("resumeBtn").classList.add("visible"));
    for (const id of ACTION_BUTTONS) await page.click(`#${id}`);
    await page.click("#minimizeBtn");
    await page.click("#closeBtn");
    await page.mouse.click(400, 24);
    assert.deepEqual(await logLines(page), [
      "Cannot check: Ostravel API is not ready.",
      "Cannot patch: Ostravel API is not ready.",
      "Cannot pause: Ostravel API is not ready.",
      "Cannot resume: Ostravel API is not ready.",
      "Cannot repair: Ostravel API is not ready.",
      "Cannot launch: Ostravel API is not ready.",
      "Cannot open folder: Ostravel API is not ready.",
    ]);
    assert.equal(await page.locator("#status").textContent(), "Ostravel API not available");
  });
});
