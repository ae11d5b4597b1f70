// Ostravel Launcher page controller.
//
// Drives the page from the launcher host: every action goes out as a host command through the
// injected bridge (window.__OSTRAVEL__), and every piece of news comes back as one of the five
// "patcher-*" events. The page keeps two flags of its own, `busy` and `paused`, and its account
// of the patch run under way (`run`), from which the bar, the counts and the speed are drawn.

const BRIDGE_GLOBAL = "__OSTRAVEL__";
const BRIDGE_LABEL = "Ostravel";
const SHELL_CONFIG_FILE = "launcher/host/shell.json";
const GLOBAL_BRIDGE_SETTING = "app.withGlobalBridge";
const DEV_RUN_COMMAND = "./dev run";

const MAX_LOGGED_UPDATES = 12;
const BYTE_UNITS = ["B", "KiB", "MiB", "GiB"];
// The speed is the bytes of the last few seconds over their time; a shorter span shows none.
const SPEED_WINDOW_MS = 5000;
const SPEED_MIN_SPAN_MS = 1000;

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
// What the host last said of the game executable: whether Play has one to start, and
// whether it runs already (then Play starts no second one).
let gameFound = true;
let gameRunning = false;
let gameWatch = null;
// While the game runs, the page asks the host this often whether it still does.
const GAME_WATCH_MS = 2000;

const $ = (id) => document.getElementById(id);

const statusEl = $("status");
const logEl = $("log");
const barFill = $("barFill");
const progressBar = barFill.parentElement; // the track carries the progressbar role
const progressPct = $("progressPct");
const progressLabel = $("progressLabel");
const fileLabel = $("fileLabel");
const bytesLabel = $("bytesLabel");
const filesDoneLabel = $("filesDone");
const speedLabel = $("speedLabel");
const timeLeftLabel = $("timeLeft");
const versionText = $("versionText");
const channelPill = $("channelPill");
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

// Texts from the manifest, the update server or the disk go on screen isolated for direction
// (in a <bdi>): a right-to-left name or a stray U+202E never reorders the page's own words.
function isolated(value) {
  return { isolated: asText(value) };
}

// A text made of the page's own words with the values between them isolated:
//   phrase`Downloading ${path}`
function phrase(strings, ...values) {
  const parts = [];
  strings.forEach((text, i) => {
    if (text !== "") parts.push(text);
    if (i < values.length) parts.push(isolated(values[i]));
  });
  return parts;
}

// Names the page has been told (files, versions, channels) that hold right-to-left letters or
// direction controls. The host's own texts quote such names (a failed download's log line,
// an extraction's status); there they are isolated too, so that a U+202E in a file name
// cannot reorder the words that follow it.
const BIDI_SENSITIVE = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
const bidiNames = new Set();

function learnName(value) {
  const text = asText(value);
  if (BIDI_SENSITIVE.test(text)) bidiNames.add(text);
}

function hostText(value) {
  const text = asText(value);
  if (!BIDI_SENSITIVE.test(text)) return [text];
  const names = [...bidiNames].sort((a, b) => b.length - a.length);
  const parts = [];
  let rest = text;
  for (;;) {
    let at = -1;
    let name = "";
    for (const candidate of names) {
      const found = rest.indexOf(candidate);
      if (found !== -1 && (at === -1 || found < at)) {
        at = found;
        name = candidate;
      }
    }
    if (at === -1) break;
    if (at > 0) parts.push(rest.slice(0, at));
    parts.push(isolated(name));
    rest = rest.slice(at + name.length);
  }
  // Right-to-left text from no name the page knows: the whole text is isolated.
  if (parts.length === 0) return [isolated(text)];
  if (rest !== "") parts.push(rest);
  return parts;
}

function toNode(part) {
  if (typeof part === "string") return document.createTextNode(part);
  if (part instanceof Node) return part;
  const bdi = document.createElement("bdi");
  bdi.textContent = part.isolated;
  return bdi;
}

// A path cut in the middle when it does not fit: the folders give way first, the file name last.
function pathNode(path) {
  const text = asText(path);
  const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1;
  const head = document.createElement("bdi");
  head.className = "path-head";
  head.textContent = text.slice(0, cut);
  const tail = document.createElement("bdi");
  tail.className = "path-tail";
  tail.textContent = text.slice(cut);
  return cut > 0 ? [head, tail] : [tail];
}

// Every text region keeps its place and size: what does not fit is cut on screen, while the
// element keeps the whole text (what assistive technology reads) and shows it as its tooltip.
function showText(element, parts) {
  element.replaceChildren(...parts.map(toNode));
  if (element.textContent === "") element.removeAttribute("title");
  else element.title = element.textContent;
}

// One line of the log. The page's own lines also go to the host's support log (the
// host writes the lines it sends itself): launcher.log holds every line of the window.
function log(message, { fromHost = false } = {}) {
  const parts = Array.isArray(message) ? message : [asText(message)];
  const nodes = parts.map(toNode);
  logEl.append(`[${now()}] `, ...nodes, "\n");
  logEl.scrollTop = logEl.scrollHeight;
  if (!fromHost && invoke) {
    const text = nodes.map((node) => node.textContent).join("");
    invoke("write_log", { text }).catch(() => {});
  }
}

function clearLog() {
  logEl.textContent = "";
}

function setStatus(text) {
  showText(statusEl, Array.isArray(text) ? text : [asText(text)]);
}

function showResume(visible) {
  resumeBtn.classList.toggle("visible", visible);
}

const PLAY_TEXT = "Play";
const PLAY_RUNNING_TEXT = "Running";

// Play says why it cannot start the game: none installed yet, or it runs already.
function refreshPlay() {
  playBtn.disabled = busy || !gameFound || gameRunning;
  playBtn.textContent = gameRunning ? PLAY_RUNNING_TEXT : PLAY_TEXT;
  playBtn.classList.toggle("running", gameRunning);
  if (gameRunning) playBtn.title = "The game is running.";
  else if (!gameFound) playBtn.title = "The game is not installed yet: Patch installs it.";
  else playBtn.removeAttribute("title");
}

function refreshButtons() {
  for (const button of [checkBtn, patchBtn, repairBtn, folderBtn]) {
    button.disabled = busy;
  }
  refreshPlay();
  pauseBtn.disabled = !busy;
  const offerResume = !busy && paused;
  resumeBtn.disabled = !offerResume;
  showResume(offerResume);
  // Paused: Resume is the one primary action, and Patch steps back beside it.
  patchBtn.classList.toggle("primary", !offerResume);
}

function showGame(ui) {
  gameFound = ui?.game_found !== false;
  gameRunning = ui?.game_running === true;
  if (gameRunning && gameWatch === null) {
    gameWatch = setInterval(refreshGame, GAME_WATCH_MS);
  } else if (!gameRunning && gameWatch !== null) {
    clearInterval(gameWatch);
    gameWatch = null;
  }
}

// Asks the host again where the game stands (after a run, a launch, and while it runs).
async function refreshGame() {
  if (!invoke) return;
  try {
    showGame(await invoke("get_ui_state"));
  } catch {
    return; // the host could not say: Play stays as it was
  }
  refreshButtons();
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

// "45 s left", "12 min left", "2 h 05 min left", rounded up: a player would rather be early.
function fmtTimeLeft(seconds) {
  const whole = Math.ceil(seconds);
  if (whole < 60) return `${Math.max(whole, 1)} s left`;
  const minutes = Math.ceil(whole / 60);
  if (minutes < 60) return `${minutes} min left`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, "0")} min left`;
}

function setProgressLabel(text) {
  showText(progressLabel, Array.isArray(text) ? text : [asText(text)]);
}

function setProgress(value, label) {
  const number = typeof value === "number" ? value : Number.NaN;
  const pct = Number.isNaN(number) ? 0 : Math.min(100, Math.max(0, number));
  const text = `${pct.toFixed(1)}%`;
  progressBar.classList.remove("indeterminate");
  barFill.style.width = `${pct}%`;
  progressPct.textContent = text;
  progressBar.setAttribute("aria-valuenow", pct.toFixed(1));
  progressBar.setAttribute("aria-valuetext", text);
  if (label) setProgressLabel(label);
}

// Work of unknown length (a check, the start of a run): a moving bar and no percentage.
function setProgressUnknown(label) {
  progressBar.classList.add("indeterminate");
  barFill.style.width = "0%";
  progressPct.textContent = "";
  progressBar.removeAttribute("aria-valuenow");
  progressBar.setAttribute("aria-valuetext", label);
  setProgressLabel(label);
}

function percentOf(part, whole) {
  const done = Number(part);
  const all = Number(whole);
  return all > 0 && Number.isFinite(done) ? (done / all) * 100 : 0;
}

// The patch run, as its events tell it. Up to eight files download at once, so the page
// shows the run: its bytes (the largest count seen, so that the bar never goes back within a
// run), files finished of files planned, the speed over the last few seconds, the time left,
// and one of the files moving now.

let run = newRun();
let checking = false;
// The host restates each file record as a status text right after it; the page shows its
// own account of the run in its place.
let restatementDue = false;
let speedTicker = null;

function newRun() {
  return {
    plannedFiles: 0,
    finishedFiles: 0,
    bytesDone: 0,
    bytesTotal: 0,
    reported: false, // a byte count has arrived in this run
    files: new Map(), // label -> { label, index, size, downloaded (null until reported), reportedAt }
    latest: null, // the label of the latest byte report
    order: 0, // counts byte reports, for reportedAt
    samples: [], // { at, bytes }, the last SPEED_WINDOW_MS of the run
  };
}

function startRun() {
  stopSpeedTicker();
  run = newRun();
  checking = false;
}

function fileIsDownloaded(file) {
  return file.downloaded !== null && file.size > 0 && file.downloaded >= file.size;
}

// The file named as current: the one of the latest byte report, unless it has no bytes yet
// while others do; then the one among those reported last. Several files and no bytes yet:
// none.
function currentFile() {
  const files = [...run.files.values()];
  const latest = run.files.get(run.latest);
  const withBytes = files.filter((file) => file.downloaded > 0);
  if (latest && (latest.downloaded > 0 || !withBytes.some((file) => file !== latest))) return latest;
  if (withBytes.length > 0) {
    return withBytes.reduce((a, b) => (b.reportedAt > a.reportedAt ? b : a));
  }
  return files.length === 1 ? files[0] : null;
}

function speedNow() {
  const { samples } = run;
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const span = last.at - first.at;
  if (span < SPEED_MIN_SPAN_MS) return null;
  return ((last.bytes - first.bytes) / span) * 1000;
}

function addSpeedSample() {
  const at = performance.now();
  run.samples.push({ at, bytes: run.bytesDone });
  // Drop what lies before the window, keeping one sample at its edge so that the span stays
  // about SPEED_WINDOW_MS long.
  while (run.samples.length > 2 && at - run.samples[1].at >= SPEED_WINDOW_MS) run.samples.shift();
}

// While bytes flow the speed is measured every second even when no report comes, so that a
// stalled download shows its speed falling.
function startSpeedTicker() {
  if (speedTicker !== null) return;
  speedTicker = setInterval(() => {
    addSpeedSample();
    showRunStats();
  }, 1000);
}

function stopSpeedTicker() {
  if (speedTicker !== null) clearInterval(speedTicker);
  speedTicker = null;
}

function showRunStats({ moving = speedTicker !== null } = {}) {
  const files = run.plannedFiles > 0 ? `${run.finishedFiles} of ${run.plannedFiles} files` : "";
  showText(filesDoneLabel, [files]);
  const speed = moving ? speedNow() : null;
  showText(speedLabel, [speed === null ? "" : `${fmtBytes(speed)}/s`]);
  const left = run.bytesTotal - run.bytesDone;
  const timeLeft = speed > 0 && left > 0 ? fmtTimeLeft(left / speed) : "";
  showText(timeLeftLabel, [timeLeft]);
}

// The files moving besides the current one: started, not finished and not yet all there.
function othersMoving(current) {
  let count = 0;
  for (const file of run.files.values()) {
    if (file !== current && !fileIsDownloaded(file)) count += 1;
  }
  return count;
}

function showFileLine(current) {
  if (!current) {
    const count = othersMoving(null);
    showText(fileLabel, [`Downloading ${count} files`]);
    showText(bytesLabel, [`overall ${fmtBytes(run.bytesDone)} / ${fmtBytes(run.bytesTotal)}`]);
    return;
  }
  const others = othersMoving(current);
  const parts = [];
  if (current.index !== null) parts.push(textSpan(`${current.index}/${run.plannedFiles}: `));
  parts.push(...pathNode(current.label));
  if (others > 0) parts.push(textSpan(` and ${others} more`));
  showText(fileLabel, parts);
  if (current.downloaded === null) {
    showText(bytesLabel, [fmtBytes(current.size)]);
  } else {
    showText(bytesLabel, [
      `${fmtBytes(current.downloaded)} / ${fmtBytes(current.size)} — overall ` +
        `${fmtBytes(run.bytesDone)} / ${fmtBytes(run.bytesTotal)}`,
    ]);
  }
}

function textSpan(text) {
  const span = document.createElement("span");
  span.className = "fixed-part";
  span.textContent = text;
  return span;
}

function showDownload() {
  const current = currentFile();
  showFileLine(current);
  showRunStats();
  let downloading;
  if (!current) {
    downloading = [`Downloading ${othersMoving(null)} files`];
    setStatus(downloading);
  } else {
    downloading = phrase`Downloading ${current.label}`;
    if (current.downloaded === null) setStatus(downloading);
    else setStatus([...downloading, ` (${percentOf(current.downloaded, current.size).toFixed(1)}%)`]);
  }
  if (run.reported) setProgress(percentOf(run.bytesDone, run.bytesTotal), downloading);
  else if (progressBar.classList.contains("indeterminate")) setProgress(0, downloading);
  else setProgressLabel(downloading);
}

function onFileStarted(record) {
  const label = asText(record.path);
  run.plannedFiles = Number(record.total) || run.plannedFiles;
  run.files.set(label, {
    label,
    index: record.index ?? null,
    size: Number(record.size) || 0,
    downloaded: null,
    reportedAt: 0,
  });
  showDownload();
}

function onDownloadProgress(record) {
  const label = asText(record.path);
  const file = run.files.get(label) ?? { label, index: null, downloaded: null, reportedAt: 0 };
  file.size = Number(record.total) || 0;
  const downloaded = Number(record.downloaded);
  file.downloaded = Number.isFinite(downloaded) && downloaded > 0 ? downloaded : 0;
  file.reportedAt = ++run.order;
  run.files.set(label, file);
  run.latest = label;
  const overall = Number(record.overall_downloaded);
  if (Number.isFinite(overall)) run.bytesDone = Math.max(run.bytesDone, overall);
  run.bytesTotal = Number(record.overall_total) || 0;
  run.reported = true;
  addSpeedSample();
  startSpeedTicker();
  showDownload();
}

function onFileFinished(record) {
  const label = asText(record.path);
  run.files.delete(label);
  if (run.latest === label) run.latest = null;
  run.finishedFiles += 1;
  const finished = phrase`Finished ${label}`;
  if (othersMoving(null) > 0) {
    // The run goes on: the page keeps telling what moves.
    showDownload();
  } else {
    setStatus(finished);
    showText(fileLabel, finished);
    showText(bytesLabel, run.reported ? [`overall ${fmtBytes(run.bytesDone)} / ${fmtBytes(run.bytesTotal)}`] : []);
  }
  showRunStats();
}

// After a run ends: nothing is moving any more, whatever the last event said.
function showRunEnded(label) {
  stopSpeedTicker();
  run.files.clear();
  showText(fileLabel, ["No active download."]);
  showText(bytesLabel, run.reported ? [`${fmtBytes(run.bytesDone)} / ${fmtBytes(run.bytesTotal)}`] : []);
  showRunStats({ moving: false });
  if (label) setProgressLabel(label);
}

function showIdleProgress(label) {
  startRun();
  setProgress(0, label);
  showRunEnded();
}

// The version of the last check result, for the header once a run has installed it.
let checkedVersion = null;

function showVersion(version, summary) {
  checkedVersion = asText(version) || "unknown";
  showText(versionText, [...phrase`Version ${checkedVersion}`, ` — ${summary}`]);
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
  if (!busy) {
    startRun();
    showRunEnded();
    checking = true;
    setProgressUnknown("Checking for updates...");
  }
  try {
    await invoke("check_updates");
  } catch (error) {
    setStatus("Check failed.");
    log(phrase`Check failed to start: ${error}`);
    endCheck("Check failed");
  }
}

async function startPatchRun(repair, failureText) {
  try {
    await invoke("start_patch", { repair });
  } catch (error) {
    setBusy(false);
    // The bar no longer stands for a run starting; a paused run's bar stays.
    if (progressBar.classList.contains("indeterminate")) setProgress(0, failureText);
    else setProgressLabel(failureText);
    log([`${failureText}: `, isolated(error)]);
  }
}

async function startPatch() {
  if (!invoke) return bridgeNotReady("patch");
  setBusy(true);
  startRun();
  showRunEnded();
  setProgressUnknown("Starting patch");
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
    log(phrase`Pause failed: ${error}`);
    refreshButtons();
  }
}

async function resumePatch() {
  if (!invoke) return bridgeNotReady("resume");
  setBusy(true);
  // A new run: the bar stays where the paused one left it until the core reports again.
  startRun();
  showRunEnded();
  setStatus("Resuming patch...");
  setProgressLabel("Resuming...");
  log("Resuming patch...");
  await startPatchRun(false, "Resume failed");
}

async function startRepair() {
  if (!invoke) return bridgeNotReady("repair");
  setBusy(true);
  startRun();
  showRunEnded();
  setProgressUnknown("Starting repair");
  log("Starting repair...");
  await startPatchRun(true, "Repair start failed");
}

async function launchGame() {
  if (!invoke) return bridgeNotReady("launch");
  try {
    await invoke("launch_game_cmd");
    log("Game launched.");
    gameRunning = true;
    refreshButtons();
  } catch (error) {
    log(phrase`Launch failed: ${error}`);
  }
  await refreshGame();
}

async function openInstallFolder() {
  if (!invoke) return bridgeNotReady("open folder");
  try {
    await invoke("open_install_folder_cmd");
  } catch (error) {
    log(phrase`Open folder failed: ${error}`);
  }
}

// Window buttons and dragging: silent without a bridge.

async function windowCommand(command, failureText) {
  if (!invoke) return;
  try {
    await invoke(command);
  } catch (error) {
    log([`${failureText}: `, isolated(error)]);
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
  if (restatementDue) {
    restatementDue = false;
    return;
  }
  setStatus(hostText(event?.payload));
}

// A check ends with its result, or with the failure it logs (a check logs nothing else).
function endCheck(label) {
  if (!checking) return;
  checking = false;
  showIdleProgress(label);
}

function onLogEvent(event) {
  // The host sends a record's restatement right after the record; a log line between them
  // means it is not coming.
  restatementDue = false;
  log(hostText(event?.payload), { fromHost: true });
  if (checking && !busy) endCheck("Check failed");
}

function onCheckResult(event) {
  const result = event?.payload ?? {};
  const count = result.update_count ?? 0;
  learnName(result.version);
  learnName(result.channel);
  const summary = `${count} update(s), ${fmtBytes(result.update_bytes)}.`;
  showVersion(result.version, summary);
  showText(channelPill, [isolated(result.channel || "dev")]);
  log(`Check complete: ${summary}`);
  const updates = Array.isArray(result.updates) ? result.updates : [];
  for (const update of updates) {
    learnName(update?.path);
    learnName(update?.display_name);
  }
  for (const update of updates.slice(0, MAX_LOGGED_UPDATES)) {
    log(phrase`  update: ${update?.path} (${update?.reason})`);
  }
  if (updates.length > MAX_LOGGED_UPDATES) {
    log(`  ...and ${updates.length - MAX_LOGGED_UPDATES} more.`);
  }
  endCheck("Ready");
}

const FILE_RECORDS = {
  FileStarted: onFileStarted,
  DownloadProgress: onDownloadProgress,
  FileFinished: onFileFinished,
};

function onPatcherEvent(event) {
  const record = event?.payload;
  if (!record || !record.kind) return;
  const onFileRecord = FILE_RECORDS[record.kind];
  if (onFileRecord) {
    learnName(record.path);
    checking = false;
    onFileRecord(record);
    restatementDue = true;
    return;
  }
  restatementDue = false;
  // Log and Done reach the page as "patcher-log" and "patcher-status".
  if (record.kind === "Status") setProgressLabel(hostText(record.message));
}

function onPatchDone(event) {
  const done = event?.payload ?? {};
  restatementDue = false;
  checking = false;
  // The outcome's log line comes from the host, once; its status line follows this event
  // (for a failure, what happened and what to do).
  if (done.ok === true) {
    setPaused(false);
    setStatus("Patch complete.");
    showRunEnded();
    setProgress(100, "Complete");
    const version = done.summary?.manifest_version || checkedVersion;
    if (version) showText(versionText, [...phrase`Version ${version}`, " — up to date."]);
  } else if (done.paused === true) {
    setPaused(true);
    setStatus("Paused.");
    showRunEnded("Paused");
  } else {
    setBusy(false);
    setStatus("Patch failed.");
    showRunEnded("Patch failed");
  }
  refreshGame();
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
  startRun();
  setStatus("Patch in progress...");
  setProgressLabel("Patch in progress");
  log("A patch is in progress.");
}

async function loadUiState() {
  try {
    const ui = (await invoke("get_ui_state")) ?? {};
    showText($("installDir"), [isolated(ui.install_dir)]);
    showText($("gameExe"), [isolated(ui.game_exe)]);
    setStatus("Ready");
    showGame(ui);
    setButtonsEnabled(true);
    log(phrase`Install folder: ${ui.install_dir}`);
    log(phrase`Manifest: ${ui.manifest_url}`);
    if (ui.running === true) showRunningPatch();
  } catch (error) {
    setStatus("Failed to load launcher.");
    log(phrase`Launcher startup error: ${error}`);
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
