// Test harness for the launcher page: a static server for the page files on a loopback port,
// Debian's Chromium driven by playwright-core with a fresh profile, and a fake host bridge that
// records commands, answers or rejects them, and fires host events.

import { after, afterEach, before } from "node:test";
import fs from "node:fs";
import fsp from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const FRONTEND_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const CHROMIUM = process.env.OSTRAVEL_CHROMIUM ?? "/usr/bin/chromium";
export const WINDOW_SIZE = { width: 1240, height: 820 };

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

// The page files only: index.html, main.js, styles.css and assets/.
function isShippedFile(relative) {
  return ["index.html", "main.js", "styles.css"].includes(relative) || /^assets\/[^/]+$/.test(relative);
}

export function startStaticServer() {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://localhost");
    let relative = decodeURIComponent(url.pathname).replace(/^\/+/, "");
    if (relative === "") relative = "index.html";
    if (!isShippedFile(relative)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await fsp.readFile(path.join(FRONTEND_DIR, relative));
      const type = CONTENT_TYPES[path.extname(relative)] ?? "application/octet-stream";
      response.writeHead(200, { "content-type": type, "cache-control": "no-store" }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// `deviceScaleFactor` 2 renders the page as on a high-density screen.
export async function launchBrowser({ deviceScaleFactor = 1 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ostravel-page-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: WINDOW_SIZE,
    deviceScaleFactor,
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the page before main.js. `options.responses` maps a command name to
//   { result: value }  resolve with value (the default is null),
//   { error: text }    reject with text,
//   { pending: true }  stay pending until the test calls __fake.settle(name, ...);
// `options.failListen` names an event whose subscription rejects; `options.shape` builds
// an incomplete bridge ("no-invoke", "no-listen", "no-core", "no-event").
function installFakeBridge(options) {
  const fake = {
    calls: [],
    supportLog: [],
    askedUiState: false,
    uiStateRefreshes: 0,
    listened: [],
    handlers: {},
    pending: {},
    responses: options.responses ?? {},
    warnings: [],
    settle(name, outcome) {
      const waiting = fake.pending[name].shift();
      if ("error" in outcome) waiting.reject(outcome.error);
      else waiting.resolve(outcome.result ?? null);
    },
    emit(name, payload) {
      for (const handler of fake.handlers[name] ?? []) handler({ event: name, id: 1, payload });
    },
  };
  const originalWarn = console.warn.bind(console);
  console.warn = (...args) => {
    fake.warnings.push(args.map((a) => String(a)).join(" "));
    originalWarn(...args);
  };
  const invoke = (name, args) => {
    // The page's own log lines, for the host's support log: kept apart from the commands.
    if (name === "write_log") {
      fake.supportLog.push(args?.text);
      return Promise.resolve(null);
    }
    // Asking for the state again (after a run, a launch, while the game runs) is counted
    // apart, so that the command lists stay those of the player's actions.
    if (name === "get_ui_state" && fake.askedUiState) fake.uiStateRefreshes += 1;
    else fake.calls.push(args === undefined ? [name] : [name, args]);
    if (name === "get_ui_state") fake.askedUiState = true;
    const response = fake.responses[name] ?? {};
    if (response.pending) {
      return new Promise((resolve, reject) => {
        (fake.pending[name] ??= []).push({ resolve, reject });
      });
    }
    if ("error" in response) return Promise.reject(response.error);
    return Promise.resolve(response.result ?? null);
  };
  const listen = (name, handler) => {
    fake.listened.push(name);
    if (name === options.failListen) return Promise.reject(`event ${name} is not allowed`);
    (fake.handlers[name] ??= []).push(handler);
    return Promise.resolve(() => {});
  };
  const core = options.shape === "no-invoke" ? { invoke: "not a function" } : { invoke };
  const event = options.shape === "no-listen" ? {} : { listen };
  const bridge = {};
  if (options.shape !== "no-core") bridge.core = core;
  if (options.shape !== "no-event") bridge.event = event;
  window.__fake = fake;
  window.__OSTRAVEL__ = bridge;
}

export const UI_STATE = {
  install_dir: "/games/Ostravel",
  manifest_url: "https://updates.ostravel.example/linux/manifest.json",
  game_exe: "Ostravel.exe",
};

// Opens the page. `bridge` false: no bridge at all; otherwise the fake bridge's options.
// `untilReady` waits until start-up has finished (all five events subscribed, or the
// missing-bridge status shown). `transitions` false switches the buttons' hover animations
// off: a button that rises under the pointer makes every click wait for it to settle.
export async function openPage(context, server, { bridge = {}, untilReady = true, transitions = false } = {}) {
  const page = await context.newPage();
  const consoleWarnings = [];
  page.on("console", (message) => {
    if (message.type() === "warning") consoleWarnings.push(message.text());
  });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  if (bridge !== false) {
    const responses = { get_ui_state: { result: UI_STATE }, ...(bridge.responses ?? {}) };
    await page.addInitScript(installFakeBridge, { ...bridge, responses });
  }
  await page.goto(server.url);
  if (!transitions) {
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; }" });
  }
  if (untilReady) {
    if (bridge === false || bridge.shape) {
      await page.waitForFunction(() => document.getElementById("log").textContent.includes("Also make sure"));
    } else if (bridge.failListen) {
      await page.waitForFunction(() => document.getElementById("log").textContent.includes("Failed to register"));
    } else {
      await page.waitForFunction(() => window.__fake.listened.length === 5);
    }
  }
  return { page, consoleWarnings, pageErrors };
}

// The log's lines without their "[time] " prefixes.
export async function logLines(page) {
  const text = await page.locator("#log").textContent();
  return text
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => line.replace(/^\[[^\]]+\] /, ""));
}

export async function texts(page, ids) {
  return page.evaluate(
    (list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])),
    ids,
  );
}

export const ACTION_BUTTONS = ["checkBtn", "patchBtn", "pauseBtn", "resumeBtn", "repairBtn", "playBtn", "folderBtn"];

// For each action button: "enabled", "disabled", plus whether Resume is shown.
export async function buttonState(page) {
  return page.evaluate((ids) => {
    const state = {};
    for (const id of ids) state[id] = document.getElementById(id).disabled ? "disabled" : "enabled";
    state.resumeShown = document.getElementById("resumeBtn").classList.contains("visible");
    return state;
  }, ACTION_BUTTONS);
}

export const STARTING = {
  checkBtn: "disabled",
  patchBtn: "disabled",
  pauseBtn: "disabled",
  resumeBtn: "disabled",
  repairBtn: "disabled",
  playBtn: "disabled",
  folderBtn: "disabled",
  resumeShown: false,
};
export const IDLE = { ...STARTING, checkBtn: "enabled", patchBtn: "enabled", repairBtn: "enabled", playBtn: "enabled", folderBtn: "enabled" };
export const PAUSED = { ...IDLE, resumeBtn: "enabled", resumeShown: true };
export const BUSY = { ...STARTING, pauseBtn: "enabled" };

export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
}

export async function calls(page) {
  return page.evaluate(() => window.__fake.calls);
}

// One browser and one server for a whole test file.
export function usePageHarness() {
  const harness = {};
  before(async () => {
    harness.server = await startStaticServer();
    harness.browser = await launchBrowser();
    harness.context = harness.browser.context;
  });
  after(async () => {
    await harness.browser?.close();
    await harness.server?.close();
  });
  const opened = [];
  afterEach(async () => {
    for (const page of opened.splice(0)) await page.close();
  });
  harness.open = async (options) => {
    const result = await openPage(harness.context, harness.server, options);
    opened.push(result.page);
    return result;
  };
  return harness;
}
