// Every text of the page reads at 4.5:1 against what is drawn behind it (WCAG AA), the
// Patch, Resume and Play gradients too, measured on the rendered page: the text is made
// transparent, its box photographed, and its colour compared with each pixel behind it.
// Disabled controls are left out, as the guideline does.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, usePageHarness } from "./support/harness.mjs";

const harness = usePageHarness();

const TEXTS = [
  ".titlebar-left span",
  "#minimizeBtn",
  "#closeBtn",
  ".brand-tagline",
  ".status-label",
  "#status",
  ".main-panel h2",
  "#versionText",
  "#channelPill",
  "#progressLabel",
  "#progressPct",
  "#filesDone",
  "#fileLabel",
  "#bytesLabel",
  "#checkBtn",
  "#patchBtn",
  "#resumeBtn",
  "#repairBtn",
  "#playBtn",
  "#folderBtn",
  ".info-panel h2",
  "dt",
  "dd",
  ".log-panel h2",
  "#clearLogBtn",
  "#log",
];

const AA = 4.5;

// The lowest contrast of the text colour of `selector` against the pixels of its content
// box, leaving out the brightest and darkest 2 % (the edges of glyphs of the logo behind, a
// panel's hairline).
async function lowestContrast(page, selector) {
  const box = await page.evaluate((sel) => {
    const element = document.querySelector(sel);
    const style = getComputedStyle(element);
    const r = element.getBoundingClientRect();
    const inset = (side) => parseFloat(style[`padding${side}`]) + parseFloat(style[`border${side}Width`]);
    return {
      color: style.color,
      clip: {
        x: r.x + inset("Left"),
        y: r.y + inset("Top"),
        width: Math.max(1, r.width - inset("Left") - inset("Right")),
        height: Math.max(1, r.height - inset("Top") - inset("Bottom")),
      },
    };
  }, selector);
  const hide = await page.addStyleTag({
    content: `${selector}, ${selector} * { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }`,
  });
  const png = await page.screenshot({ clip: box.clip });
  await hide.evaluate((tag) => tag.remove());
  return page.evaluate(
    async ({ data, color }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      const [r, g, b, a = 1] = color.match(/[\d.]+/g).map(Number);
      const channel = (v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      const luminance = (red, green, blue) => 0.2126 * channel(red) + 0.7152 * channel(green) + 0.0722 * channel(blue);
      const ratios = [];
      for (let i = 0; i < pixels.length; i += 4) {
        const [br, bg, bb] = [pixels[i], pixels[i + 1], pixels[i + 2]];
        const text = luminance(r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a));
        const back = luminance(br, bg, bb);
        ratios.push((Math.max(text, back) + 0.05) / (Math.min(text, back) + 0.05));
      }
      ratios.sort((x, y) => x - y);
      return ratios[Math.floor(ratios.length * 0.02)];
    },
    { data: png.toString("base64"), color: box.color },
  );
}

async function assertReadable(page, selectors) {
  const low = [];
  for (const selector of selectors) {
    const enabled = await page.evaluate((sel) => {
      const element = document.querySelector(sel);
      return element.offsetParent !== null && !element.disabled;
    }, selector);
    if (!enabled) continue;
    const ratio = await lowestContrast(page, selector);
    if (ratio < AA) low.push(`${selector} ${ratio.toFixed(2)}:1`);
  }
  assert.deepEqual(low, [], `texts below ${AA}:1`);
}

describe("contrast", () => {
  test("idle, with every text shown: all at 4.5:1 or more", async () => {
    const { page } = await harness.open();
    await emit(page, "patcher-check-result", { version: "1.4.2", channel: "beta", update_count: 3, update_bytes: 4096, updates: [] });
    await assertReadable(page, TEXTS);
  });

  test("a run and a pause: the bar's texts and Resume at 4.5:1 or more", async () => {
    const { page } = await harness.open();
    await page.click("#patchBtn");
    await emit(page, "patcher-event", { kind: "FileStarted", index: 1, total: 4, path: "data/world.pak", size: 4096 });
    await emit(page, "patcher-event", { kind: "DownloadProgress", path: "data/world.pak", downloaded: 1024, total: 4096, overall_downloaded: 1024, overall_total: 16384 });
    await assertReadable(page, ["#progressLabel", "#progressPct", "#filesDone", "#fileLabel", "#bytesLabel", "#pauseBtn"]);
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    await assertReadable(page, ["#resumeBtn", "#patchBtn", "#playBtn"]);
  });
});
