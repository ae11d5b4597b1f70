// Window dragging from the custom title bar, and the two page-wide error handlers.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, logLines, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

async function openClean(options) {
  const { page } = await harness.open(options);
  await page.evaluate(() => {
    document.getElementById("log").textContent = "";
    window.__fake && (window.__fake.calls.length = 0);
  });
  return page;
}

// A primary-button press dispatched on the element itself; reports whether the page
// prevented its default action.
async function pressOn(page, selector, button = 0) {
  return page.evaluate(
    ([sel, btn]) => {
      const event = new PointerEvent("pointerdown", { button: btn, bubbles: true, cancelable: true });
      document.querySelector(sel).dispatchEvent(event);
      return event.defaultPrevented;
    },
    [selector, button],
  );
}

async function dragCalls(page) {
  return (await calls(page)).filter(([name]) => name === "start_window_drag").length;
}

async function pressAt(page, x, y, button = "left") {
  await page.mouse.move(x, y);
  await page.mouse.down({ button });
  await page.mouse.up({ button });
}

async function centreOf(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

describe("window dragging", () => {
  const targets = [
    // [selector, starts a drag]
    [".titlebar-drag-zone", true],
    [".custom-titlebar", true],
    [".bg", true],
    [".edge-glow", true],
    [".titlebar-gem", true],
    ["#minimizeBtn", false],
    ["#closeBtn", false],
    [".window-controls", false],
    ["#checkBtn", false],
    ["#clearLogBtn", false],
    ["#log", false],
    [".main-panel", false],
    ["#versionText", false],
    [".info-panel dd", false],
    [".log-panel h2", false],
    [".status-card", false],
    ["#status", false],
    [".brand", false],
    [".logo", false],
    [".shell", false],
    [".hero", false],
    ["body", false],
  ];
  for (const [selector, drags] of targets) {
    test(`a primary press on ${selector} ${drags ? "starts" : "starts no"} drag`, async () => {
      const page = await openClean();
      const prevented = await pressOn(page, selector);
      assert.equal(await dragCalls(page), drags ? 1 : 0);
      assert.equal(prevented, drags);
    });
  }

  test("real presses: title bar and its label drag; the gap between cards, the logo and a secondary press do not", async () => {
    const page = await openClean();
    const [zoneX, zoneY] = await centreOf(page, ".titlebar-drag-zone");
    const [labelX, labelY] = await centreOf(page, ".titlebar-left span");
    await pressAt(page, zoneX, zoneY);
    await pressAt(page, labelX, labelY);
    assert.equal(await dragCalls(page), 2);

    // The 20px gap between the brand card and the status card belongs to the content column.
    const brand = await page.locator(".brand").boundingBox();
    await pressAt(page, brand.x + brand.width + 10, brand.y + brand.height / 2);
    await pressAt(page, ...(await centreOf(page, ".logo")));
    await pressAt(page, ...(await centreOf(page, "#log")));
    await pressAt(page, zoneX, zoneY, "right");
    await pressAt(page, zoneX, zoneY, "middle");
    assert.equal(await dragCalls(page), 2);
  });

  test("a failed drag goes to the developer console only", async () => {
    const page = await openClean({ bridge: { responses: { start_window_drag: { error: "window.start_dragging not allowed" } } } });
    await pressOn(page, ".titlebar-drag-zone");
    await page.waitForFunction(() => window.__fake.warnings.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__fake.warnings), ["Window drag failed: window.start_dragging not allowed"]);
    assert.equal(await page.locator("#status").textContent(), "Ready");
    assert.deepEqual(await logLines(page), []);
  });

  test("without a bridge a press on the title bar does nothing", async () => {
    const page = await openClean({ bridge: false });
    assert.equal(await pressOn(page, ".titlebar-drag-zone"), false);
    assert.deepEqual(await logLines(page), []);
  });
});

describe("script errors", () => {
  test("an uncaught error shows Frontend error with the error's message", async () => {
    const page = await openClean();
    await page.evaluate(() => setTimeout(() => {
      throw new Error("cannot read the manifest view");
    }, 0));
    await page.waitForFunction(() => document.getElementById("log").textContent !== "");
    assert.equal(await page.locator("#status").textContent(), "Frontend error");
    assert.deepEqual(await logLines(page), ["Frontend error: cannot read the manifest view"]);
  });

  const rejections = [
    // [name, expression that rejects, status afterwards, log afterwards]
    ["a text reason", "void Promise.reject('disk on fire')", "Frontend promise error", ["Frontend promise error: disk on fire"]],
    ["an Error reason", "void Promise.reject(new Error('bad state'))", "Frontend promise error", ["Frontend promise error: Error: bad state"]],
    ["no reason", "void Promise.reject()", "Frontend promise error", ["Frontend promise error: "]],
  ];
  for (const [name, reject, status, log] of rejections) {
    test(`an unhandled rejection with ${name} shows Frontend promise error`, async () => {
      const page = await openClean();
      await page.evaluate(reject);
      await page.waitForFunction(() => document.getElementById("log").textContent !== "");
      assert.equal(await page.locator("#status").textContent(), status);
      assert.deepEqual(await logLines(page), log);
    });
  }

  for (const reason of ["window.start_dragging not allowed", "command start-window-drag failed"]) {
    test(`an unhandled rejection mentioning dragging (${reason}) is only a console warning`, async () => {
      const page = await openClean();
      await page.evaluate((text) => {
        Promise.reject(new Error(text));
      }, reason);
      await page.waitForFunction(() => window.__fake.warnings.length > 0);
      assert.deepEqual(await page.evaluate(() => window.__fake.warnings), [`Ignored drag promise rejection: Error: ${reason}`]);
      assert.equal(await page.locator("#status").textContent(), "Ready");
      assert.deepEqual(await logLines(page), []);
    });
  }
});
