// What assistive technology and the system's motion setting meet: a polite status, a
// progress bar with its value, a log region, and no motion for players who ask for less.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

describe("accessibility", () => {
  test("status, progress bar and log carry their roles, and the bar its value", async () => {
    const { page } = await harness.open();
    const status = page.getByRole("status");
    assert.equal(await status.getAttribute("id"), "status");
    assert.equal(await status.getAttribute("aria-live"), "polite");
    assert.equal(await page.getByRole("log", { name: "Launcher log" }).getAttribute("id"), "log");

    const bar = page.getByRole("progressbar", { name: "Patch progress" });
    const value = async () => ({
      min: await bar.getAttribute("aria-valuemin"),
      max: await bar.getAttribute("aria-valuemax"),
      now: await bar.getAttribute("aria-valuenow"),
      text: await bar.getAttribute("aria-valuetext"),
    });
    assert.deepEqual(await value(), { min: "0", max: "100", now: "0", text: "0%" });
    await page.click("#patchBtn");
    const progress = { path: "p", downloaded: 0, total: 0, overall_downloaded: 3, overall_total: 4 };
    await emit(page, "patcher-event", { kind: "DownloadProgress", ...progress });
    assert.deepEqual(await value(), { min: "0", max: "100", now: "75.0", text: "75.0%" });
    await emit(page, "patcher-done", { ok: true, summary: {} });
    assert.deepEqual(await value(), { min: "0", max: "100", now: "100.0", text: "100.0%" });
  });

  for (const reducedMotion of ["no-preference", "reduce"]) {
    test(`motion preference ${reducedMotion}: buttons and the bar ${reducedMotion === "reduce" ? "stay still" : "move"}`, async () => {
      const { page } = await harness.open({ transitions: true });
      await page.emulateMedia({ reducedMotion });
      await page.hover("#checkBtn");
      if (reducedMotion !== "reduce") {
        // The rise is animated: wait until it has ended.
        await page.waitForFunction(
          () => getComputedStyle(document.getElementById("checkBtn")).transform === "matrix(1, 0, 0, 1, 0, -1)",
        );
      }
      const motion = await page.evaluate(() => ({
        button: getComputedStyle(document.getElementById("checkBtn")).transitionDuration,
        bar: getComputedStyle(document.getElementById("barFill")).transitionDuration,
        hoverTransform: getComputedStyle(document.getElementById("checkBtn")).transform,
      }));
      if (reducedMotion === "reduce") {
        assert.deepEqual(motion, { button: "0s", bar: "0s", hoverTransform: "none" });
      } else {
        assert.deepEqual(motion, {
          button: "0.12s, 0.12s, 0.12s, 0.12s",
          bar: "0.16s",
          hoverTransform: "matrix(1, 0, 0, 1, 0, -1)",
        });
      }
    });
  }
});
