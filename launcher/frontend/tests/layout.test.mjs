// The page's element tree and the layout rules that the controller and the window rely on:
// no page scroll bars at the window's size, a log that scrolls inside its panel, long paths
// that wrap, the Resume button's place, the disabled look, and the narrow layout.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

// [tag, id, classes, initial text (null: not checked)], in document order.
const TREE = [
  ["div", "appWindow", "app-window", null],
  ["div", "", "bg", ""],
  ["div", "", "edge-glow", ""],
  ["header", "", "custom-titlebar", null],
  ["div", "", "titlebar-left", "Ostravel"],
  ["div", "", "titlebar-gem", ""],
  ["span", "", "", "Ostravel"],
  ["div", "", "titlebar-drag-zone", ""],
  ["div", "", "window-controls no-drag", null],
  ["button", "minimizeBtn", "window-btn", "—"],
  ["button", "closeBtn", "window-btn close", "×"],
  ["main", "", "shell", null],
  ["section", "", "hero", null],
  ["div", "", "brand", null],
  ["img", "", "logo", ""],
  ["p", "", "brand-tagline", "Patch, repair, and launch the latest Ostravel test build."],
  ["div", "", "status-card", null],
  ["div", "", "status-label", "Status"],
  ["div", "status", "status-text", "Loading..."],
  ["section", "", "grid", null],
  ["div", "", "panel main-panel", null],
  ["div", "", "row between", null],
  ["div", "", "update-heading", null],
  ["h2", "", "", "Game Update"],
  ["p", "versionText", "", "Manifest not checked yet."],
  ["div", "channelPill", "pill", "dev"],
  ["div", "", "progress-wrap", null],
  ["div", "", "progress-line", "Ready0%"],
  ["span", "progressLabel", "", "Ready"],
  ["span", "", "run-stats", ""],
  ["span", "filesDone", "", ""],
  ["span", "speedLabel", "", ""],
  ["span", "timeLeft", "", ""],
  ["span", "progressPct", "", "0%"],
  ["div", "", "bar", ""],
  ["div", "barFill", "", ""],
  ["div", "", "progress-line small", "No active download."],
  ["span", "fileLabel", "", "No active download."],
  ["span", "bytesLabel", "", ""],
  ["div", "", "actions", null],
  ["button", "checkBtn", "", "Check"],
  ["button", "patchBtn", "primary", "Patch"],
  ["button", "pauseBtn", "", "Pause"],
  ["button", "resumeBtn", "primary", "Resume"],
  ["button", "repairBtn", "", "Repair"],
  ["button", "playBtn", "play", "Play"],
  ["button", "folderBtn", "", "Open Folder"],
  ["div", "", "panel info-panel", null],
  ["h2", "", "", "Install Info"],
  ["dl", "", "", null],
  ["dt", "", "", "Install Folder"],
  ["dd", "installDir", "", "..."],
  ["dt", "", "", "Game Executable"],
  ["dd", "gameExe", "", "..."],
  ["section", "", "panel log-panel", null],
  ["div", "", "row between", null],
  ["h2", "", "", "Launcher Log"],
  ["button", "clearLogBtn", "mini", "Clear"],
  ["pre", "log", "", ""],
];

async function openWithoutScript() {
  const page = await harness.context.newPage();
  await page.route("**/main.js", (route) => route.abort());
  await page.goto(harness.server.url);
  return page;
}

describe("markup", () => {
  test("the element tree, in document order, with its ids, classes and initial texts", async () => {
    const page = await openWithoutScript();
    try {
      const elements = await page.evaluate(() =>
        [...document.querySelectorAll("#appWindow, #appWindow *")].map((el) => [
          el.tagName.toLowerCase(),
          el.id,
          el.className,
          el.textContent.replace(/\s+/g, ""),
        ]),
      );
      assert.deepEqual(
        elements.map(([tag, id, classes]) => [tag, id, classes]),
        TREE.map(([tag, id, classes]) => [tag, id, classes]),
      );
      TREE.forEach(([tag, id, classes, text], i) => {
        if (text !== null) assert.equal(elements[i][3], text.replace(/\s+/g, ""), `text of ${tag}#${id}.${classes}`);
      });
    } finally {
      await page.close();
    }
  });

  test("head, images, window-button labels and the module script at the end of the body", async () => {
    const page = await openWithoutScript();
    try {
      const facts = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]').content,
        title: document.title,
        stylesheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
        lastChild: (() => {
          const last = document.body.lastElementChild;
          return [last.tagName, last.type, last.getAttribute("src")];
        })(),
        scripts: document.scripts.length,
        logo: [document.querySelector(".logo").getAttribute("src"), document.querySelector(".logo").alt],
        minimize: [document.getElementById("minimizeBtn").getAttribute("aria-label"), document.getElementById("minimizeBtn").title],
        close: [document.getElementById("closeBtn").getAttribute("aria-label"), document.getElementById("closeBtn").title],
        inlineStyles: document.querySelectorAll("[style]").length + document.querySelectorAll("style").length,
      }));
      assert.deepEqual(facts, {
        lang: "en",
        charset: "UTF-8",
        viewport: "width=device-width, initial-scale=1.0",
        title: "Ostravel Launcher",
        stylesheets: ["styles.css"],
        lastChild: ["SCRIPT", "module", "main.js"],
        scripts: 1,
        logo: ["assets/ostravel-logo.png", "Ostravel"],
        minimize: ["Minimize", "Minimize"],
        close: ["Close", "Close"],
        inlineStyles: 0,
      });
    } finally {
      await page.close();
    }
  });

  test("the logo and the background picture load", async () => {
    const { page } = await harness.open();
    await page.waitForFunction(() => document.querySelector(".logo").complete);
    const sizes = await page.evaluate(async () => {
      const logo = document.querySelector(".logo");
      const url = getComputedStyle(document.querySelector(".bg")).backgroundImage.match(/url\("([^"]+)"\)/)[1];
      const bg = new Image();
      bg.src = url;
      await bg.decode();
      return { logo: [logo.naturalWidth, logo.naturalHeight], bg: [bg.naturalWidth, bg.naturalHeight] };
    });
    assert.deepEqual(sizes, { logo: [2172, 724], bg: [1672, 941] });
  });
});

describe("layout at the window's size", () => {
  test("no page scroll bars; the log scrolls inside its panel", async () => {
    const { page } = await harness.open();
    await page.evaluate(() => {
      const lines = Array.from({ length: 300 }, (_, i) => `line ${i} ${"x".repeat(i % 7 === 0 ? 400 : 20)}`);
      document.getElementById("log").textContent = lines.join("\n");
    });
    const m = await page.evaluate(() => {
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
      const root = document.scrollingElement;
      const log = document.getElementById("log");
      return {
        pageScrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
        htmlOverflow: getComputedStyle(document.documentElement).overflow,
        logScrolls: log.scrollHeight > log.clientHeight,
        logWraps: log.scrollWidth <= log.clientWidth,
        logBottom: rect("#log").bottom,
        panelBottom: rect(".log-panel").bottom,
        shellBottom: rect(".shell").bottom,
        windowBottom: window.innerHeight,
        titlebarHeight: rect(".custom-titlebar").height,
      };
    });
    assert.equal(m.pageScrolls, false);
    assert.equal(m.htmlOverflow, "hidden");
    assert.equal(m.logScrolls, true);
    assert.equal(m.logWraps, true, "long log lines wrap");
    assert.ok(m.logBottom <= m.panelBottom, "the log stays inside its panel");
    assert.ok(m.panelBottom <= m.shellBottom - 26 + 0.5, "the log panel ends above the content's bottom padding");
    assert.equal(m.shellBottom, m.windowBottom);
    assert.equal(m.titlebarHeight, 48);
  });

  test("a 60-character path in the status keeps the top row's 1.55 : 0.90 columns and wraps", async () => {
    const { page } = await harness.open();
    const measure = () =>
      page.evaluate(() => {
        const width = (sel) => document.querySelector(sel).getBoundingClientRect().width;
        const status = document.getElementById("status");
        return {
          ratio: width(".brand") / width(".status-card"),
          fits: status.scrollWidth <= status.clientWidth,
          lines: Math.round(status.getBoundingClientRect().height / parseFloat(getComputedStyle(status).lineHeight)),
        };
      });
    const before = await measure();
    const path = "data/worlds/ostravel_overworld/regions/region_00120_0042.pak";
    assert.equal(path.length, 60);
    await emit(page, "patcher-status", `Downloading ${path} (15.9%)`);
    const after = await measure();
    assert.ok(Math.abs(before.ratio - 1.55 / 0.9) < 0.01, `ratio before: ${before.ratio}`);
    assert.ok(Math.abs(after.ratio - 1.55 / 0.9) < 0.01, `ratio after: ${after.ratio}`);
    assert.equal(after.fits, true, "the status text stays inside its card");
    assert.ok(after.lines > 1, `wrapped onto ${after.lines} lines`);
  });

  test("a very long install path wraps inside the install panel", async () => {
    const { page } = await harness.open();
    const before = await page.evaluate(() => document.querySelector(".info-panel").getBoundingClientRect().width);
    await page.evaluate(() => {
      document.getElementById("installDir").textContent =
        "/home/player/" + "VeryLongFolderNameWithoutAnyBreaks".repeat(6) + "/Ostravel/test-build";
    });
    const after = await page.evaluate(() => {
      const dd = document.getElementById("installDir");
      return {
        panel: document.querySelector(".info-panel").getBoundingClientRect().width,
        fits: dd.scrollWidth <= dd.clientWidth,
        lines: Math.round(dd.getBoundingClientRect().height / parseFloat(getComputedStyle(dd).lineHeight)),
        pageScrolls: document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth,
      };
    });
    assert.equal(after.panel, before);
    assert.equal(after.fits, true);
    assert.ok(after.lines > 1, `wrapped onto ${after.lines} lines`);
    assert.equal(after.pageScrolls, false);
  });

  test("Resume appears between Pause and Repair only with the visible class", async () => {
    const { page } = await harness.open();
    const layout = () =>
      page.evaluate(() =>
        Object.fromEntries(
          ["pauseBtn", "resumeBtn", "repairBtn"].map((id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return [id, { x: r.x, width: r.width, display: getComputedStyle(document.getElementById(id)).display }];
          }),
        ),
      );
    const hidden = await layout();
    assert.equal(hidden.resumeBtn.display, "none");
    assert.equal(hidden.resumeBtn.width, 0);
    assert.equal(hidden.repairBtn.x, hidden.pauseBtn.x + hidden.pauseBtn.width + 12);

    await page.evaluate(() => document.getElementById("resumeBtn").classList.add("visible"));
    const shown = await layout();
    // inline-flex, which a flex row reports as its item form "flex".
    assert.equal(shown.resumeBtn.display, "flex");
    assert.equal(shown.resumeBtn.x, shown.pauseBtn.x + shown.pauseBtn.width + 12);
    assert.equal(shown.repairBtn.x, shown.resumeBtn.x + shown.resumeBtn.width + 12);
    // The seven buttons still fit on one row.
    const tops = await page.evaluate(() => new Set([...document.querySelectorAll(".actions button")].map((b) => b.getBoundingClientRect().top)).size);
    assert.equal(tops, 1);
  });

  test("a disabled button keeps its size, shows at 45% opacity and does not rise on hover", async () => {
    const { page } = await harness.open({ transitions: true });
    const look = () =>
      page.evaluate(() => {
        const b = document.getElementById("checkBtn");
        const r = b.getBoundingClientRect();
        const style = getComputedStyle(b);
        return { width: r.width, height: r.height, opacity: style.opacity, transform: style.transform, cursor: style.cursor };
      });
    const enabled = await look();
    await page.evaluate(() => (document.getElementById("checkBtn").disabled = true));
    await page.hover("#checkBtn", { force: true });
    await page.waitForTimeout(200); // let the hover transition finish
    const disabled = await look();
    assert.deepEqual(
      { width: disabled.width, height: disabled.height, opacity: disabled.opacity, transform: disabled.transform, cursor: disabled.cursor },
      { width: enabled.width, height: enabled.height, opacity: "0.45", transform: "none", cursor: "not-allowed" },
    );
    await page.evaluate(() => (document.getElementById("checkBtn").disabled = false));
    await page.hover("#checkBtn");
    await page.waitForTimeout(200);
    assert.equal((await look()).transform, "matrix(1, 0, 0, 1, 0, -1)");
  });

  test("the title bar is above the content and the frame overlay lets presses through", async () => {
    const { page } = await harness.open();
    const hits = await page.evaluate(() => {
      const at = (x, y) => document.elementFromPoint(x, y);
      const describe = (el) => el.id || el.className;
      return {
        label: describe(at(40, 24)),
        zone: describe(at(600, 24)),
        corner: describe(at(3, 400)),
        frame: [getComputedStyle(document.getElementById("appWindow"), "::after").zIndex, getComputedStyle(document.getElementById("appWindow"), "::after").pointerEvents],
      };
    });
    assert.deepEqual(hits, { label: "custom-titlebar", zone: "titlebar-drag-zone", corner: "shell", frame: ["5", "none"] });
  });

  test("at most 900px wide the rows become one column and the content scrolls", async () => {
    const { page } = await harness.open();
    await page.setViewportSize({ width: 880, height: 820 });
    const narrow = await page.evaluate(() => ({
      hero: getComputedStyle(document.querySelector(".hero")).gridTemplateColumns.split(" ").length,
      grid: getComputedStyle(document.querySelector(".grid")).gridTemplateColumns.split(" ").length,
      shell: getComputedStyle(document.querySelector(".shell")).overflowY,
    }));
    assert.deepEqual(narrow, { hero: 1, grid: 1, shell: "auto" });
    await page.setViewportSize({ width: 1240, height: 820 });
    const wide = await page.evaluate(() => getComputedStyle(document.querySelector(".grid")).gridTemplateColumns.split(" ").length);
    assert.equal(wide, 2);
  });
});
