// Takes screenshots of the launcher page at the window's size (1240 x 820) in five states:
// idle, mid-download, long-path (a long file path in the status), paused and failed. Run by
// hand to look at the page as a player would:
//
//   node launcher/frontend/tests/screenshots.mjs [output folder] [scale]
//
// The default output folder is build/page-screenshots at the top of the repository; scale 2
// renders as on a high-density screen (2480 x 1640 pixels).

import fs from "node:fs";
import path from "node:path";
import { FRONTEND_DIR, emit, launchBrowser, openPage, startStaticServer } from "./support/harness.mjs";

const outDir = path.resolve(process.argv[2] ?? path.join(FRONTEND_DIR, "..", "..", "build", "page-screenshots"));
const scale = Number(process.argv[3] ?? 1);
fs.mkdirSync(outDir, { recursive: true });

const LONG_INSTALL_DIR =
  "/home/player/Games/Ostravel/test-builds/" + "a-very-long-folder-name-without-breaks".repeat(4) + "/current";

const updates = Array.from({ length: 15 }, (_, i) => ({
  path: i % 3 ? `data/region${i}.pak` : `patches/patch_0${i}.zip`,
  reason: i % 2 ? "size mismatch" : "missing",
}));

async function checked(page) {
  await emit(page, "patcher-status", "Downloading manifest...");
  await emit(page, "patcher-check-result", {
    version: "0.4.2",
    channel: "beta",
    file_count: 128,
    update_count: updates.length,
    update_bytes: 3.4 * 1024 ** 3,
    updates,
  });
  await emit(page, "patcher-status", `${updates.length} update(s) available.`);
}

async function downloading(page, file = "data/region4.pak") {
  await page.click("#patchBtn");
  await emit(page, "patcher-log", "Planned 15 update(s), 3.40 GiB to download.");
  await emit(page, "patcher-event", { kind: "FileStarted", index: 4, total: 15, path: file, size: 734003200 });
  await emit(page, "patcher-event", {
    kind: "DownloadProgress",
    path: file,
    downloaded: 301989888,
    total: 734003200,
    overall_downloaded: 1503238553,
    overall_total: 3650722201,
  });
}

const scenes = {
  idle: async (page) => {
    await checked(page);
  },
  "mid-download": async (page) => {
    await checked(page);
    await downloading(page);
  },
  "long-path": async (page) => {
    await checked(page);
    await downloading(page, "data/worlds/ostravel_overworld/regions/region_00120_0042.pak");
  },
  paused: async (page) => {
    await checked(page);
    await downloading(page);
    await page.click("#pauseBtn");
    await emit(page, "patcher-event", { kind: "Status", message: "Paused" });
    await emit(page, "patcher-log", "Patch paused. Click Resume to continue.");
    await emit(page, "patcher-done", { ok: false, paused: true, error: "Paused" });
    await emit(page, "patcher-status", "Paused.");
  },
  failed: async (page) => {
    await checked(page);
    await downloading(page);
    const error = "SHA-256 mismatch for data/region4.pak: expected 9f2c…, got 03ab…";
    await emit(page, "patcher-log", `Patch failed: ${error}`);
    await emit(page, "patcher-done", { ok: false, paused: false, error });
    await emit(page, "patcher-status", "Patch failed.");
  },
};

const server = await startStaticServer();
const browser = await launchBrowser({ deviceScaleFactor: scale });
try {
  for (const [name, play] of Object.entries(scenes)) {
    const installDir = name === "failed" ? LONG_INSTALL_DIR : "/home/player/Games/Ostravel";
    const { page } = await openPage(browser.context, server, {
      bridge: {
        responses: {
          get_ui_state: {
            result: {
              install_dir: installDir,
              manifest_url: "https://updates.ostravel.example/linux/manifest.json",
              game_exe: "Ostravel.exe",
            },
          },
        },
      },
      transitions: true,
    });
    await play(page);
    await page.mouse.move(640, 810); // off the buttons, so that none is shown raised
    await page.waitForFunction(() => document.getAnimations().length === 0); // the bar's width
    const file = path.join(outDir, `${name}.png`);
    await page.screenshot({ path: file, omitBackground: true });
    console.log(file);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
