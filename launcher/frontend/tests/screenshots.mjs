// Takes screenshots of the launcher page at the window's size (1240 x 820) in twelve states:
// idle, checking, mid-download, several-files (eight downloads at once, with their speed),
// long-path (a long file path in the status), paused, failed, unreachable (a failure told in
// a player's words), completed, game-running, no-game (Play unavailable) and hostile (names
// of 300 characters, right-to-left, U+202E, emoji and markup), and small (paused, at the
// smallest layout, 960 x 600). Run by hand to look at the page as a player would:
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

const HOSTILE = "\u202Eexe.dorp שלום עולם مرحبا 🎮🔥 <b>bold</b> " + "W".repeat(300);

async function severalFiles(page, name = (i) => `data/region${i}.pak`) {
  await page.click("#patchBtn");
  for (let i = 1; i <= 8; i++) {
    await emit(page, "patcher-event", { kind: "FileStarted", index: i, total: 15, path: name(i), size: 734003200 });
  }
  await emit(page, "patcher-event", { kind: "DownloadProgress", path: name(3), downloaded: 0, total: 734003200, overall_downloaded: 0, overall_total: 3650722201 });
  await page.clock.runFor(4000);
  await emit(page, "patcher-event", { kind: "DownloadProgress", path: name(3), downloaded: 301989888, total: 734003200, overall_downloaded: 1503238553, overall_total: 3650722201 });
  await emit(page, "patcher-event", { kind: "FileFinished", path: name(1) });
  await emit(page, "patcher-event", { kind: "FileFinished", path: name(2) });
}

const scenes = {
  idle: async (page) => {
    await checked(page);
  },
  checking: async (page) => {
    await page.click("#checkBtn");
    await emit(page, "patcher-status", "Downloading manifest...");
  },
  "several-files": async (page) => {
    await checked(page);
    await severalFiles(page);
  },
  completed: async (page) => {
    await checked(page);
    await severalFiles(page);
    await emit(page, "patcher-done", { ok: true, summary: { manifest_version: "0.4.2", updated_files: 15 } });
    await emit(page, "patcher-status", "Patch complete.");
  },
  hostile: async (page) => {
    await emit(page, "patcher-check-result", { version: HOSTILE, channel: HOSTILE, update_count: 15, update_bytes: 3.4 * 1024 ** 3, updates: updates.map((u) => ({ ...u, path: `${u.path}${HOSTILE}` })) });
    await severalFiles(page, (i) => `data/${HOSTILE}/${i}-${HOSTILE}.pak`);
    await emit(page, "patcher-log", `Download attempt 1/3 failed for ${HOSTILE}: HTTP 503`);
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
  unreachable: async (page) => {
    await checked(page);
    await downloading(page);
    const error = "Failed to download data/region4.pak";
    await emit(page, "patcher-log", `Patch failed: ${error}: Couldn't connect to server`);
    await emit(page, "patcher-done", { ok: false, paused: false, error });
    await emit(page, "patcher-status", "Cannot reach the update server. Check your internet connection, then try again.");
  },
  "game-running": async (page) => {
    await checked(page);
  },
  "no-game": async (page) => {
    await checked(page);
  },
  small: async (page) => {
    await page.setViewportSize({ width: 960, height: 600 });
    await checked(page);
    await downloading(page);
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
              game_found: name !== "no-game",
              game_running: name === "game-running",
            },
          },
        },
      },
      transitions: true,
    });
    await page.clock.install({ time: new Date("2026-05-01T10:00:00Z") });
    await page.clock.pauseAt(new Date("2026-05-01T10:00:10Z"));
    await play(page);
    await page.mouse.move(640, 810); // off the buttons, so that none is shown raised
    await page.clock.resume();
    // The bar's width has settled (a check's sweeping bar never does).
    await page.waitForFunction(() => document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity));
    const file = path.join(outDir, `${name}.png`);
    await page.screenshot({ path: file, omitBackground: true });
    console.log(file);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
