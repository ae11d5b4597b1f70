// Buttons that say the truth, and a page a keyboard can drive: Play is disabled with its
// reason while there is no game to start and shows the game running instead of starting a
// second one; focus is always visible; the log scrolls by keyboard; Escape closes nothing.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { UI_STATE, calls, emit, logLines, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

async function play(page) {
  return page.evaluate(() => {
    const button = document.getElementById("playBtn");
    return { text: button.textContent, disabled: button.disabled, title: button.title };
  });
}

describe("Play", () => {
  test("no game executable: disabled, and its tooltip says why; a run that installs it enables Play", async () => {
    const { page } = await harness.open({ bridge: { responses: { get_ui_state: { result: { ...UI_STATE, game_found: false } } } } });
    assert.deepEqual(await play(page), {
      text: "Play",
      disabled: true,
      title: "The game is not installed yet: Patch installs it.",
    });
    await page.evaluate((ui) => (window.__fake.responses.get_ui_state = { result: ui }), { ...UI_STATE, game_found: true });
    await page.click("#patchBtn");
    await emit(page, "patcher-done", { ok: true, summary: {} });
    await page.waitForFunction(() => !document.getElementById("playBtn").disabled);
    assert.deepEqual(await play(page), { text: "Play", disabled: false, title: "" });
  });

  test("the game started by Play runs: Play shows it and starts no second one, until it ends", async () => {
    const { page } = await harness.open();
    await page.evaluate((ui) => (window.__fake.responses.get_ui_state = { result: ui }), { ...UI_STATE, game_found: true, game_running: true });
    await page.click("#playBtn");
    await page.waitForFunction(() => window.__fake.uiStateRefreshes >= 1);
    assert.deepEqual(await play(page), { text: "Running", disabled: true, title: "The game is running." });
    await page.click("#playBtn", { force: true });
    assert.deepEqual(await calls(page), [["get_ui_state"], ["launch_game_cmd"]]);
    assert.deepEqual(await logLines(page), ["Install folder: /games/Ostravel", `Manifest: ${UI_STATE.manifest_url}`, "Game launched."]);

    // The page keeps asking while the game runs; once it has ended, Play is back.
    await page.evaluate((ui) => (window.__fake.responses.get_ui_state = { result: ui }), { ...UI_STATE, game_found: true });
    await page.waitForFunction(() => document.getElementById("playBtn").textContent === "Play");
    assert.deepEqual(await play(page), { text: "Play", disabled: false, title: "" });
  });

  test("a page loaded while the game runs shows it running", async () => {
    const { page } = await harness.open({ bridge: { responses: { get_ui_state: { result: { ...UI_STATE, game_found: true, game_running: true } } } } });
    assert.deepEqual(await play(page), { text: "Running", disabled: true, title: "The game is running." });
  });
});

describe("keyboard", () => {
  test("focus moves with Tab and shows a ring on every control it reaches", async () => {
    const { page } = await harness.open();
    const rings = [];
    for (let i = 0; i < 9; i += 1) {
      await page.keyboard.press("Tab");
      rings.push(
        await page.evaluate(() => {
          const element = document.activeElement;
          const style = getComputedStyle(element);
          return `${element.id} ${style.outlineStyle} ${style.outlineWidth}`;
        }),
      );
    }
    const seen = new Set(rings.map((ring) => ring.split(" ")[0]));
    for (const id of ["minimizeBtn", "closeBtn", "checkBtn", "patchBtn", "repairBtn", "playBtn", "folderBtn"]) {
      assert.ok(seen.has(id), `${id} is reached by Tab: ${rings}`);
    }
    for (const ring of rings) assert.match(ring, / solid 2px$/);
  });

  test("the log takes focus and scrolls with the keys; Escape closes nothing", async () => {
    const { page } = await harness.open();
    for (let i = 0; i < 200; i += 1) await emit(page, "patcher-log", `line ${i}`);
    await page.focus("#log");
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.getElementById("log").scrollTop === 0);
    await page.keyboard.press("PageDown");
    await page.waitForFunction(() => document.getElementById("log").scrollTop > 0);
    assert.match(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), /solid/);

    await page.keyboard.press("Escape");
    await page.focus("#closeBtn");
    await page.keyboard.press("Escape");
    assert.deepEqual(await calls(page), [["get_ui_state"]]);
  });
});
