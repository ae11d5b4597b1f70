// Whatever the manifest, the server or the disk names, the page keeps its shape: in every state
// of a check and a run, at the window's size, on a screen 768 pixels high and at 960 x 600,
// with names of 300 characters, right-to-left names, U+202E, emoji and markup, every region
// stays in its place and size, no two regions overlap, the buttons and the log stay inside
// the window, and no name reorders the page's own words or becomes markup.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { UI_STATE, emit, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

const HOSTILE =
  "\u202Eexe.dorp " + "שלום עולם مرحبا بالعالم " + "🎮🔥👾🧙‍♀️ " + "<b>bold</b><img src=x> " + "W".repeat(300);
const PLAIN = "region4.pak";

const VIEWPORTS = [
  { width: 1240, height: 820 },
  { width: 1240, height: 768 },
  { width: 960, height: 600 },
];

// Regions that never move or change size, whatever they show.
const FIXED = [
  ".custom-titlebar",
  ".brand",
  ".status-card",
  ".main-panel",
  ".info-panel",
  ".log-panel",
  "#versionText",
  "#channelPill",
  "#progressLabel",
  "#filesDone",
  "#speedLabel",
  "#timeLeft",
  "#progressPct",
  ".bar",
  "#fileLabel",
  "#bytesLabel",
  "#installDir",
  "#gameExe",
  "#log",
  "#clearLogBtn",
];

// Regions that may not overlap one another; each lies inside its card.
const REGIONS = [
  ".titlebar-left",
  "#minimizeBtn",
  "#closeBtn",
  ".logo",
  ".brand-tagline",
  ".status-label",
  "#status",
  ".main-panel h2",
  "#versionText",
  "#channelPill",
  "#progressLabel",
  "#filesDone",
  "#speedLabel",
  "#timeLeft",
  "#progressPct",
  ".bar",
  "#fileLabel",
  "#bytesLabel",
  ".actions button",
  ".info-panel h2",
  "dt",
  "#installDir",
  "#gameExe",
  ".log-panel h2",
  "#clearLogBtn",
  "#log",
];

function uiState(name) {
  return { ...UI_STATE, install_dir: `/home/player/${name}/Ostravel`, game_exe: `${name}.exe` };
}

function updates(name, count) {
  return Array.from({ length: count }, (_, i) => ({ path: `data/${name}/${i}.pak`, reason: name }));
}

const files = (name) => Array.from({ length: 8 }, (_, i) => `data/${name}/file${i + 1}-${name}.pak`);

async function checked(page, name) {
  await emit(page, "patcher-status", "Downloading manifest...");
  await emit(page, "patcher-check-result", {
    version: name,
    channel: name,
    update_count: 40,
    update_bytes: 3.4 * 1024 ** 3,
    updates: updates(name, 40),
  });
  await emit(page, "patcher-status", "40 update(s) available.");
}

async function downloading(page, name) {
  await checked(page, name);
  await page.click("#patchBtn");
  await emit(page, "patcher-log", `Manifest loaded: version=${name} channel=${name} files=40`);
  const paths = files(name);
  for (const [i, path] of paths.entries()) {
    await emit(page, "patcher-event", { kind: "FileStarted", index: i + 1, total: 40, path, size: 734003200 });
    await emit(page, "patcher-status", `Downloading ${path}`);
  }
  const record = { kind: "DownloadProgress", path: paths[2], downloaded: 301989888, total: 734003200, overall_downloaded: 1503238553, overall_total: 3650722201 };
  await emit(page, "patcher-event", record);
  await emit(page, "patcher-status", `Downloading ${paths[2]} (41.1%)`);
  await emit(page, "patcher-event", { kind: "Status", message: `Extracting ${name}...` });
  await emit(page, "patcher-status", `Extracting ${name}...`);
  await emit(page, "patcher-event", { ...record, path: paths[7], downloaded: 0, overall_downloaded: 1603238553 });
  await emit(page, "patcher-status", `Downloading ${paths[7]} (0.0%)`);
  await emit(page, "patcher-log", `Download attempt 1/3 failed for ${paths[5]}: ${name}`);
}

const STATES = {
  idle: async () => {},
  checking: async (page) => {
    await page.click("#checkBtn");
    await emit(page, "patcher-status", "Downloading manifest...");
  },
  "check result": checked,
  downloading,
  paused: async (page, name) => {
    await downloading(page, name);
    await page.click("#pauseBtn");
    await emit(page, "patcher-log", "Patch paused. Click Resume to continue.");
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    await emit(page, "patcher-status", "Paused.");
  },
  failed: async (page, name) => {
    await downloading(page, name);
    await emit(page, "patcher-log", `Patch failed: ${name}`);
    await emit(page, "patcher-done", { ok: false, paused: false, error: name });
    await emit(page, "patcher-status", "Patch failed.");
  },
  completed: async (page, name) => {
    await downloading(page, name);
    await emit(page, "patcher-done", { ok: true, summary: { manifest_version: name, updated_files: 40 } });
    await emit(page, "patcher-status", "Patch complete.");
  },
};

async function render(stateName, name, viewport) {
  const { page, pageErrors } = await harness.open({
    bridge: { responses: { get_ui_state: { result: uiState(name) }, check_updates: { pending: true }, pause_patch: { pending: true } } },
  });
  await page.setViewportSize(viewport);
  await STATES[stateName](page, name);
  await page.mouse.move(1, viewport.height - 1);
  return { page, pageErrors };
}

function measure(page, fixed, regions) {
  return page.evaluate(
    ([fixedList, regionList]) => {
      const rect = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
      };
      const shown = (el) => el.getClientRects().length > 0;
      const card = (el) => el.closest(".custom-titlebar, .brand, .status-card, .panel");
      return {
        fixed: Object.fromEntries(fixedList.map((sel) => [sel, rect(document.querySelector(sel))])),
        regions: regionList.flatMap((sel) =>
          [...document.querySelectorAll(sel)].filter(shown).map((el, i) => ({
            name: `${sel}#${i}`,
            rect: rect(el),
            card: rect(card(el)),
            isButton: el.tagName === "BUTTON",
          })),
        ),
        markup: document.querySelectorAll("#appWindow b, #appWindow img:not(.logo)").length,
        window: { width: innerWidth, height: innerHeight },
      };
    },
    [fixed, regions],
  );
}

const EPSILON = 0.5;
const overlaps = (a, b) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > EPSILON &&
  Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > EPSILON;
const inside = (inner, outer) =>
  inner.left >= outer.left - EPSILON &&
  inner.top >= outer.top - EPSILON &&
  inner.right <= outer.right + EPSILON &&
  inner.bottom <= outer.bottom + EPSILON;

for (const viewport of VIEWPORTS) {
  describe(`hostile texts at ${viewport.width} x ${viewport.height}`, () => {
    let baseline = null;
    async function plainLayout() {
      if (!baseline) {
        const { page } = await render("idle", PLAIN, viewport);
        baseline = (await measure(page, FIXED, [])).fixed;
      }
      return baseline;
    }

    for (const stateName of Object.keys(STATES)) {
      test(`${stateName}: regions keep their place, never overlap, and stay in the window`, async () => {
        const expected = await plainLayout();
        const { page, pageErrors } = await render(stateName, HOSTILE, viewport);
        const m = await measure(page, FIXED, REGIONS);
        const screen = { left: 0, top: 0, right: m.window.width, bottom: m.window.height };

        for (const [sel, box] of Object.entries(m.fixed)) {
          for (const side of ["left", "top", "width", "height"]) {
            assert.ok(Math.abs(box[side] - expected[sel][side]) <= EPSILON, `${sel} ${side}: ${box[side]}, with plain texts ${expected[sel][side]}`);
          }
        }
        for (const region of m.regions) {
          assert.ok(region.rect.width > 0 && region.rect.height > 0, `${region.name} is laid out`);
          assert.ok(inside(region.rect, region.card), `${region.name} inside its card: ${JSON.stringify(region)}`);
          assert.ok(inside(region.card, screen), `${region.name}'s card inside the window`);
        }
        for (const [i, a] of m.regions.entries()) {
          for (const b of m.regions.slice(i + 1)) {
            assert.ok(!overlaps(a.rect, b.rect), `${a.name} ${JSON.stringify(a.rect)} overlaps ${b.name} ${JSON.stringify(b.rect)}`);
          }
        }
        const log = m.regions.find((region) => region.name === "#log#0");
        assert.ok(log.rect.height >= 40, `the log keeps room for its lines: ${log.rect.height}px`);
        assert.equal(m.markup, 0, "names are shown as text, never as markup");
        assert.deepEqual(pageErrors, []);
      });
    }
  });
}

describe("names are isolated for direction", () => {
  test("a U+202E or a right-to-left name sits apart from the page's own words", async () => {
    const rlo = "\u202Egnp.exe";
    const { page } = await render("downloading", rlo, VIEWPORTS[0]);
    await emit(page, "patcher-check-result", {
      version: "שלום",
      channel: "مرحبا",
      update_count: 1,
      update_bytes: 1,
      updates: [{ path: `${rlo}.pak`, reason: "مفقود" }],
    });
    // The host's own texts quote the names it was given.
    await emit(page, "patcher-status", `Extracting data/${rlo}/file3-${rlo}.pak...`);
    await emit(page, "patcher-log", `Download attempt 1/3 failed for data/${rlo}/file3-${rlo}.pak: HTTP 503`);
    await emit(page, "patcher-log", "Ошибка: \u202Eright-to-left text from nowhere");
    // Per element: the names, each in an element that isolates it, and the page's own words
    // around them.
    const split = await page.evaluate(() => {
      const parts = (el) => ({
        names: [...el.querySelectorAll("bdi")].map((bdi) => [bdi.textContent, getComputedStyle(bdi).unicodeBidi]),
        words: [...el.childNodes]
          .filter((node) => !(node instanceof HTMLElement && node.matches("bdi")))
          .map((node) => node.textContent)
          .join("|"),
      });
      const log = document.getElementById("log");
      const lastLines = [...log.childNodes].filter((node) => !/^\[[^\]]+\] $/.test(node.textContent)).slice(-12);
      return {
        progressLabel: parts(document.getElementById("progressLabel")),
        fileLabel: parts(document.getElementById("fileLabel")),
        versionText: parts(document.getElementById("versionText")),
        pill: getComputedStyle(document.getElementById("channelPill")).unicodeBidi,
        status: parts(document.getElementById("status")),
        lastLogLines: lastLines.map((node) => [node.nodeName, node.textContent]),
      };
    });
    const path = `data/${rlo}/file3-${rlo}.pak`;
    const isolate = (text) => [text, "isolate"];
    assert.deepEqual(split, {
      status: { names: [isolate(path)], words: "Extracting |..." },
      progressLabel: { names: [isolate(path)], words: "Downloading " },
      fileLabel: { names: [isolate(`data/${rlo}/`), isolate(`file3-${rlo}.pak`)], words: "3/40: | and 7 more" },
      versionText: { names: [isolate("שלום")], words: "Version | — 1 update(s), 1 B." },
      pill: "isolate",
      lastLogLines: [
        ["#text", "  update: "],
        ["BDI", `${rlo}.pak`],
        ["#text", " ("],
        ["BDI", "مفقود"],
        ["#text", ")"],
        ["#text", "\n"],
        ["#text", "Download attempt 1/3 failed for "],
        ["BDI", path],
        ["#text", ": HTTP 503"],
        ["#text", "\n"],
        ["BDI", "Ошибка: \u202Eright-to-left text from nowhere"],
        ["#text", "\n"],
      ],
    });
  });
});
