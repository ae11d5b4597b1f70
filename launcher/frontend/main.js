// Ostravel Launcher page controller.
//
// Drives the page from the launcher host: every action goes out as a host command through the
// injected bridge (window.__OSTRAVEL__), and every piece of news comes back as one of the five
// "patcher-*" events. The page keeps two flags of its own, `busy` and `paused`.

const BRIDGE_GLOBAL = "__OSTRAVEL__";
const BRIDGE_LABEL = "Ostravel";
const SHELL_CONFIG_FILE = "launcher/host/shell.json";
const GLOBAL_BRIDGE_SETTING = "app.withGlobalBridge";
const DEV_RUN_COMMAND = "./dev run";

const MAX_LOGGED_UPDATES = 12;
const BYTE_UNITS = ["B", "KiB", "MiB", "GiB"];

// A press on one of these (or inside one) never moves the window...
const NO_DRAG_SELECTOR =
  "button, a, input, textarea, select, option, pre, #log, .panel, .status-card, .brand, " +
  ".window-controls, .no-drag";
// ...and only a press on one of these does.
const DRAG_SELECTOR = ".bg, .custom-titlebar, .titlebar-drag-zone, .edge-glow";

let busy = false;
let paused = false;
let invoke = null;
let listen = null;

const $ = (id) => document.getElementById(id);

const statusEl = $("status");
const logEl = $("log");
const barFill = $("barFill");
const progressBar = barFill.parentElement; // the track carries the progressbar role
const progressPct = $("progressPct");
const progressLabel = $("progressLabel");
const fileLabel = $("fileLabel");
const bytesLabel = $("bytesLabel");
const patchBtn = $("patchBtn");
const pauseBtn = $("pauseBtn");
const resumeBtn = $("resumeBtn");
const repairBtn = $("repairBtn");
const checkBtn = $("checkBtn");
const playBtn = $("playBtn");
const folderBtn = $("folderBtn");
const minimizeBtn = $("minimizeBtn");
const closeBtn = $("closeBtn");

const actionButtons = [checkBtn, patchBtn, pauseBtn, resumeBtn, repairBtn, playBtn, folderBtn];

// Host errors are plain texts; anything else is shown the way String() writes it.
function asText(value) {
  if (value === undefined || value === null) return "";
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function now() {
  return new Date().toLocaleTimeString();
}

function log(msg) {
  logEl.append(document.createTextNode(`[${now()}] ${msg}\n`));
  logEl.scrollTop = logEl.scrollHeight;
}

function clearLog() {
  logEl.textContent = "";
}

function setStatus(text) {
  statusEl.textContent = text;
}

function showResume(visible) {
  resumeBtn.classList.toggle("visible", visible);
}

function refreshButtons() {
  for (const button of [checkBtn, patchBtn, repairBtn, playBtn, folderBtn]) {
    button.disabled = busy;
  }
  pauseBtn.disabled = !busy;
  const offerResume = !busy && paused;
  resumeBtn.disabled = !offerResume;
  showResume(offerResume);
}

function setBusy(value) {
  busy = value;
  if (busy) paused = false;
  refreshButtons();
}

function setPaused(value) {
  paused = value;
  busy = false;
  refreshButtons();
}

function setButtonsEnabled(enabled) {
  if (!enabled) {
    for (const button of actionButtons) button.disabled = true;
    return;
  }
  busy = false;
  refreshButtons();
}

function fmtBytes(n) {
  let value = n === undefined || n === null ? NaN : Number(n);
  if (!Number.isFinite(value) || value === 0) return "0 B";
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 ? 0 : 2;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

function setProgressLabel(text) {
  progressLabel.textContent = text;
}

function setProgress(value, label) {
  const number = typeof value === "number" ? value : Number.NaN;
  const pct = Number.isNaN(number) ? 0 : Math.min(100, Math.max(0, number));
  const text = `${pct.toFixed(1)}%`;
  barFill.style.width = `${pct}%`;
  progressPct.textContent = text;
  progressBar.setAttribute("aria-valuenow", pct.toFixed(1));
  progressBar.setAttribute("aria-valuetext", text);
  if (label) setProgressLabel(label);
}

function percentOf(part, whole) {
  return whole > 0 ? (part / whole) * 100 : 0;
}

function resolveBridgeApi() {
  const bridge = window[BRIDGE_GLOBAL];
  const core = bridge ? bridge.core : undefined;
  const events = bridge ? bridge.event : undefined;
  if (!core || typeof core.invoke !== "function" || !events || typeof events.listen !== "function") {
    return false;
  }
  invoke = (...args) => core.invoke(...args);
  listen = (...args) => events.listen(...args);
  return true;
}

function reportMissingBridge() {
  setStatus(`${BRIDGE_LABEL} API not available`);
  log(`${BRIDGE_LABEL} API was not injected into window.${BRIDGE_GLOBAL}.`);
  log(`Fix: ${SHELL_CONFIG_FILE} must include ${GLOBAL_BRIDGE_SETTING} = true.`);
  log(
    `Also make sure you are running with \`${DEV_RUN_COMMAND}\`, ` +
      "not opening index.html directly in a browser.",
  );
}

function bridgeNotReady(action) {
  log(`Cannot ${action}: ${BRIDGE_LABEL} API is not ready.`);
}

// Action buttons

async function checkForUpdates() {
  if (!invoke) return bridgeNotReady("check");
  log("Checking for updates...");
  setStatus("Checking for updates...");
  try {
    await invoke("check_updates");
  } catch (error) {
    setStatus("Check failed.");
    log(`Check failed to start: ${asText(error)}`);
  }
}

async function startPatchRun(repair, failureText) {
  try {
    await invoke("start_patch", { repair });
  } catch (error) {
    setBusy(false);
    log(`${failureText}: ${asText(error)}`);
  }
}

async function startPatch() {
  if (!invoke) return bridgeNotReady("patch");
  setBusy(true);
  setProgress(0, "Starting patch");
  log("Starting patch...");
  await startPatchRun(false, "Patch start failed");
}

async function pausePatch() {
  if (!invoke) return bridgeNotReady("pause");
  pauseBtn.disabled = true;
  setStatus("Pausing after current chunk...");
  setProgressLabel("Pausing...");
  log("Pause requested. The launcher will stop after the current download chunk is written.");
  try {
    await invoke("pause_patch");
  } catch (error) {
    log(`Pause failed: ${asText(error)}`);
    refreshButtons();
  }
}

async function resumePatch() {
  if (!invoke) return bridgeNotReady("resume");
  setBusy(true);
  setStatus("Resuming patch...");
  setProgressLabel("Resuming...");
  log("Resuming patch...");
  await startPatchRun(false, "Resume failed");
}

async function startRepair() {
  if (!invoke) return bridgeNotReady("repair");
  setBusy(true);
  setProgress(0, "Starting repair");
  log("Starting repair...");
  await startPatchRun(true, "Repair start failed");
}

async function launchGame() {
  if (!invoke) return bridgeNotReady("launch");
  try {
    await invoke("launch_game_cmd");
    log("Game launched.");
  } catch (error) {
    log(`Launch failed: ${asText(error)}`);
  }
}

async function openInstallFolder() {
  if (!invoke) return bridgeNotReady("open folder");
  try {
    await invoke("open_install_folder_cmd");
  } catch (error) {
    log(`Open folder failed: ${asText(error)}`);
  }
}

// Window buttons and dragging: silent without a bridge.

async function windowCommand(command, failureText) {
  if (!invoke) return;
  try {
    await invoke(command);
  } catch (error) {
    log(`${failureText}: ${asText(error)}`);
  }
}

function isWindowDragTarget(element) {
  if (!element || typeof element.closest !== "function") return false;
  if (element.closest(NO_DRAG_SELECTOR)) return false;
  return element.closest(DRAG_SELECTOR) !== null;
}

async function startWindowDragFromEvent(event) {
  if (!invoke || event.button !== 0) return;
  if (!isWindowDragTarget(event.target)) return;
  event.preventDefault();
  try {
    await invoke("start_window_drag");
  } catch (error) {
    // A failed drag (a stale permission set, say) must never put the page into an error state.
    console.warn("Window drag failed:", error);
  }
}

// Host events

function onStatusEvent(event) {
  setStatus(asText(event?.payload));
}

function onLogEvent(event) {
  log(asText(event?.payload));
}

function onCheckResult(event) {
  const result = event?.payload ?? {};
  const count = result.update_count ?? 0;
  const summary = `${count} update(s), ${fmtBytes(result.update_bytes)}.`;
  $("versionText").textContent = `Version ${result.version || "unknown"} — ${summary}`;
  $("channelPill").textContent = result.channel || "dev";
  log(`Check complete: ${summary}`);
  const updates = Array.isArray(result.updates) ? result.updates : [];
  for (const update of updates.slice(0, MAX_LOGGED_UPDATES)) {
    log(`  update: ${update?.path} (${update?.reason})`);
  }
  if (updates.length > MAX_LOGGED_UPDATES) {
    log(`  ...and ${updates.length - MAX_LOGGED_UPDATES} more.`);
  }
}

function onPatcherEvent(event) {
  const record = event?.payload;
  if (!record || !record.kind) return;
  switch (record.kind) {
    case "FileStarted": {
      const downloading = `Downloading ${record.path}`;
      fileLabel.textContent = `${record.index}/${record.total}: ${record.path}`;
      bytesLabel.textContent = fmtBytes(record.size);
      setStatus(downloading);
      setProgress(0, downloading);
      break;
    }
    case "DownloadProgress": {
      const overall = percentOf(record.overall_downloaded, record.overall_total);
      const file = percentOf(record.downloaded, record.total);
      const downloading = `Downloading ${record.path}`;
      setStatus(`${downloading} (${file.toFixed(1)}%)`);
      setProgress(overall, downloading);
      bytesLabel.textContent =
        `${fmtBytes(record.downloaded)} / ${fmtBytes(record.total)} — overall ` +
        `${fmtBytes(record.overall_downloaded)} / ${fmtBytes(record.overall_total)}`;
      break;
    }
    case "FileFinished": {
      const finished = `Finished ${record.path}`;
      fileLabel.textContent = finished;
      setStatus(finished);
      break;
    }
    case "Status":
      setProgressLabel(asText(record.message));
      break;
    default:
      // Log and Done reach the page as "patcher-log" and "patcher-status".
      break;
  }
}

function onPatchDone(event) {
  const done = event?.payload ?? {};
  if (done.ok === true) {
    setPaused(false);
    setProgress(100, "Complete");
    log("Patch complete.");
  } else if (done.paused === true) {
    setPaused(true);
    setStatus("Paused.");
    setProgressLabel("Paused");
    log("Patch paused. Click Resume to continue.");
  } else {
    setBusy(false);
    log(`Patch failed: ${asText(done.error)}`);
  }
}

const EVENT_HANDLERS = [
  ["patcher-status", onStatusEvent],
  ["patcher-log", onLogEvent],
  ["patcher-check-result", onCheckResult],
  ["patcher-event", onPatcherEvent],
  ["patcher-done", onPatchDone],
];

async function subscribeEvents() {
  try {
    for (const [name, handler] of EVENT_HANDLERS) {
      await listen(name, handler);
    }
  } catch (error) {
    log(`Failed to register ${BRIDGE_LABEL} events: ${asText(error)}`);
  }
}

// The page was loaded again while the host goes on with a patch (its web process was
// restarted, say): show the run, with Pause at hand; its events bring the progress.
function showRunningPatch() {
  setBusy(true);
  setStatus("Patch in progress...");
  setProgressLabel("Patch in progress");
  log("A patch is in progress.");
}

async function loadUiState() {
  try {
    const ui = (await invoke("get_ui_state")) ?? {};
    $("installDir").textContent = asText(ui.install_dir);
    $("gameExe").textContent = asText(ui.game_exe);
    setStatus("Ready");
    setButtonsEnabled(true);
    log(`Install folder: ${asText(ui.install_dir)}`);
    log(`Manifest: ${asText(ui.manifest_url)}`);
    if (ui.running === true) showRunningPatch();
  } catch (error) {
    setStatus("Failed to load launcher.");
    log(`Launcher startup error: ${asText(error)}`);
    setButtonsEnabled(true);
  }
}

async function boot() {
  setButtonsEnabled(false);
  if (!resolveBridgeApi()) {
    reportMissingBridge();
    return;
  }
  await loadUiState();
  await subscribeEvents();
}

// Script errors show in the window instead of failing silently.

function onPageError(event) {
  const message = event.error instanceof Error ? event.error.message : event.message;
  setStatus("Frontend error");
  log(`Frontend error: ${message}`);
}

function onUnhandledRejection(event) {
  const reason = asText(event.reason);
  if (reason.includes("start_dragging") || reason.includes("start-window-drag")) {
    event.preventDefault();
    console.warn("Ignored drag promise rejection:", event.reason);
    return;
  }
  setStatus("Frontend promise error");
  log(`Frontend promise error: ${reason}`);
}

checkBtn.addEventListener("click", checkForUpdates);
patchBtn.addEventListener("click", startPatch);
pauseBtn.addEventListener("click", pausePatch);
resumeBtn.addEventListener("click", resumePatch);
repairBtn.addEventListener("click", startRepair);
playBtn.addEventListener("click", launchGame);
folderBtn.addEventListener("click", openInstallFolder);
minimizeBtn?.addEventListener("click", () => windowCommand("minimize_window", "Minimize failed"));
closeBtn?.addEventListener("click", () => windowCommand("close_window", "Close failed"));
$("clearLogBtn").addEventListener("click", clearLog);
document.addEventListener("pointerdown", startWindowDragFromEvent);
window.addEventListener("error", onPageError);
window.addEventListener("unhandledrejection", onUnhandledRejection);

boot();
