"use strict";
const statuses = ["backlog", "queued", "in_progress", "done"];
const token = new URLSearchParams(location.search).get("token") || "";
let activeWorkspaceId = "";
let workspaceMap = {};
let pollTimer = null;
let refreshInFlight = false;
let refreshQueued = false;
const POLL_MS = 1000;

const $ = (id) => document.getElementById(id);
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}
function withToken(path) {
  return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
}
async function api(path, options) {
  return fetch(withToken(path), options);
}
async function getJSON(path) {
  const response = await api(path);
  if (!response.ok) throw new Error("HTTP " + response.status);
  return response.json();
}
function postJSON(path, body) {
  return api(path, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
}
function withoutToken(address) {
  try {
    const url = new URL(address);
    for (const key of Array.from(url.searchParams.keys())) {
      if (key.toLowerCase() === "token") url.searchParams.delete(key);
    }
    return url.toString();
  } catch (e) {
    return address;
  }
}
function setActiveLabel() {
  const workspace = workspaceMap[activeWorkspaceId];
  $("activeLabel").textContent = workspace ? "Active: " + workspace.name : "";
}

function renderWorkspaces(list) {
  const container = $("workspaces");
  container.replaceChildren();
  workspaceMap = {};
  for (const workspace of list) {
    workspaceMap[workspace.id] = workspace;
    const item = el("div", "ws" + (workspace.id === activeWorkspaceId ? " active" : ""));
    item.appendChild(el("b", null, workspace.name));
    const badges = el("div", "badges");
    badges.append(el("span", null, "B:" + workspace.backlog), el("span", null, "Q:" + workspace.queued),
                  el("span", null, "IP:" + workspace.inProgress), el("span", null, "C:" + workspace.completed),
                  el("span", null, "F:" + workspace.failed));
    item.appendChild(badges);
    item.addEventListener("click", () => {
      activeWorkspaceId = workspace.id;
      loadTasks();
      renderWorkspaces(Object.values(workspaceMap));
    });
    container.appendChild(item);
  }
  if (!activeWorkspaceId && list.length) activeWorkspaceId = list[0].id;
  setActiveLabel();
}

function render(tasks) {
  const board = $("board");
  board.replaceChildren();
  const columns = {};
  for (const status of statuses) {
    const column = el("section", "column");
    column.dataset.status = status;
    column.appendChild(el("h3", null, status.toUpperCase()));
    if (status !== "done") column.addEventListener("dblclick", (event) => {
      if (event.target === column || event.target.tagName === "H3") quickCreate(status);
    });
    columns[status] = column;
    board.appendChild(column);
  }
  for (const task of tasks) {
    const done = task.status === "completed" || task.status === "failed";
    const column = columns[done ? "done" : task.status];
    if (!column) continue;
    const card = el("div", "card" + (task.status === "completed" ? " done-success" : task.status === "failed" ? " done-failed" : ""));
    const head = el("div", "card-head");
    if (task.status === "in_progress") {
      const spinner = el("span", "spinner");
      spinner.title = "Actively working";
      head.appendChild(spinner);
    }
    head.appendChild(el("span", "card-title", task.title));
    card.appendChild(head);
    card.appendChild(el("div", "card-id", task.id));
    card.appendChild(el("div", "card-worker", "Worker: " + (task.workerState || "-") + " \u2022 Delegation: " + (task.delegationState || "-")));
    const selector = el("select");
    for (const status of ["backlog", "queued", "in_progress", "completed", "failed"]) {
      const option = el("option", null, status);
      option.value = status;
      option.selected = status === task.status;
      selector.appendChild(option);
    }
    selector.addEventListener("click", (event) => event.stopPropagation());
    selector.addEventListener("dblclick", (event) => event.stopPropagation());
    selector.addEventListener("change", () => move(task.projectID, task.id, selector.value));
    card.appendChild(selector);
    if (done && task.detectedURL) {
      card.appendChild(el("div", "card-url", "Found url in output: " + withoutToken(task.detectedURL)));
    }
    card.addEventListener("dblclick", (event) => {
      event.stopPropagation();
      openTaskDetails(task.projectID, task.id, task.title);
    });
    column.appendChild(card);
  }
}

async function loadWorkspaces() {
  if (!token) { alert("Missing token"); return []; }
  const list = await getJSON("/api/workspaces");
  renderWorkspaces(list);
  return list;
}
async function loadTasks() {
  if (!token) { alert("Missing token"); return; }
  if (!activeWorkspaceId) { render([]); return; }
  const tasks = await getJSON("/api/tasks?project_id=" + encodeURIComponent(activeWorkspaceId));
  render(tasks);
  setActiveLabel();
}
async function refreshAll() {
  if (!token) { alert("Missing token"); return; }
  if (refreshInFlight) { refreshQueued = true; return; }
  refreshInFlight = true;
  try {
    const path = "/api/bootstrap" + (activeWorkspaceId ? "?project_id=" + encodeURIComponent(activeWorkspaceId) : "");
    const answer = await getJSON(path);
    if (answer && Array.isArray(answer.workspaces)) {
      if (!activeWorkspaceId && answer.activeWorkspaceID) activeWorkspaceId = answer.activeWorkspaceID;
      renderWorkspaces(answer.workspaces);
      if (answer.activeWorkspaceID) { activeWorkspaceId = answer.activeWorkspaceID; setActiveLabel(); }
      render(Array.isArray(answer.tasks) ? answer.tasks : []);
    } else {
      const list = await loadWorkspaces();
      if (!activeWorkspaceId && list.length) activeWorkspaceId = list[0].id;
      await loadTasks();
    }
  } catch (e) {
    // Not reported: the next poll tries again.
  } finally {
    refreshInFlight = false;
    if (refreshQueued) { refreshQueued = false; refreshAll(); }
  }
}
function startPolling() {
  if (pollTimer) return;
  pollTimer = setInterval(() => { if (!document.hidden) refreshAll(); }, POLL_MS);
}
function stopPolling() {
  if (pollTimer) { clearInterval(pollTimer); pollTimer = null; }
}

async function addTask(status, promptText) {
  if (!token) { alert("Missing token"); return; }
  if (!activeWorkspaceId) { alert("No workspace selected"); return; }
  const text = prompt(promptText, "");
  if (text === null || !text.trim()) return;
  const response = await postJSON("/api/tasks", {projectID: activeWorkspaceId, description: text.trim(), status: status});
  if (!response.ok) {
    const message = await response.text();
    alert(message || "Failed to add task");
    return;
  }
  refreshAll();
}
function createTask() { return addTask("queued", "Task description:"); }
function quickCreate(status) { return addTask(status, "Task description for " + status + ":"); }
async function move(projectID, taskID, status) {
  if (!token) { alert("Missing token"); return; }
  try { await postJSON("/api/move", {projectID: projectID, taskID: taskID, status: status}); } catch (e) {}
  refreshAll();
}

function parseJSON(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}
function renderGitDiff(detail) {
  const container = $("gitDiff");
  container.replaceChildren();
  const metadata = parseJSON(detail.metadataJSON || "");
  const artifact = metadata && typeof metadata.git_diff_artifact === "object" && metadata.git_diff_artifact ? metadata.git_diff_artifact : null;
  const summary = (detail.gitDiffSummaryJSON ? parseJSON(detail.gitDiffSummaryJSON) : null) || (artifact ? artifact.summary : null);
  const state = String(detail.gitDiffState || (artifact && artifact.state) || "").toLowerCase();
  const error = String(detail.gitDiffErrorMessage || (artifact && artifact.errorMessage) || "").trim();
  const patch = String(detail.gitDiffPatch || "").trim();
  if (summary && typeof summary === "object") {
    const pills = el("div", "pills");
    if (Number.isFinite(summary.filesChanged)) pills.appendChild(el("span", "pill", summary.filesChanged + " files"));
    if (Number.isFinite(summary.linesAdded)) pills.appendChild(el("span", "pill added", "+" + summary.linesAdded));
    if (Number.isFinite(summary.linesRemoved)) pills.appendChild(el("span", "pill removed", "-" + summary.linesRemoved));
    container.appendChild(pills);
  }
  if (patch) {
    const buttons = el("div", "git-buttons");
    const open = el("button", null, "Open Git Diff");
    open.type = "button";
    const download = el("button", null, "Download Patch");
    download.type = "button";
    const area = el("pre", null, patch);
    area.id = "gitPatch";
    open.addEventListener("click", () => {
      const shown = area.style.display === "block";
      area.style.display = shown ? "none" : "block";
      open.textContent = shown ? "Open Git Diff" : "Hide Git Diff";
    });
    download.addEventListener("click", () => {
      const blob = new Blob([patch], {type: "text/plain;charset=utf-8"});
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = (detail.id || "task") + ".git.diff.patch";
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 1000);
    });
    buttons.append(open, download);
    container.append(buttons, area);
    return;
  }
  let note = "No git diff has been captured for this task.";
  if (state === "pending") note = "Git checkpointing in progress.";
  else if (error) note = error;
  else if (state === "failed" || state === "unavailable") note = "Git diff unavailable.";
  container.appendChild(el("div", "git-note", note));
}
async function openTaskDetails(projectID, taskID, title) {
  if (!token) return;
  let detail;
  try {
    const response = await api("/api/task-details?project_id=" + encodeURIComponent(projectID) + "&task_id=" + encodeURIComponent(taskID));
    if (!response.ok) throw new Error();
    detail = await response.json();
  } catch (e) {
    alert("Failed to load task details");
    return;
  }
  $("modalTitle").textContent = title || ("Task " + taskID);
  const meta = $("modalMeta");
  meta.replaceChildren();
  const rows = [["Status: ", detail.status], ["Worker: ", detail.workerState], ["Delegation: ", detail.delegationState],
                ["Session: ", detail.workerSessionKey || "-"], ["Created: ", detail.createdAt], ["Updated: ", detail.updatedAt]];
  for (const [label, value] of rows) meta.appendChild(el("div", null, label + (value === undefined || value === null ? "" : value)));
  if (detail.submitterUsername) {
    const row = el("div", null, "Submitted by: ");
    row.appendChild(el("b", null, detail.submitterUsername));
    meta.appendChild(row);
  }
  $("modalInput").textContent = detail.inputJSON || "{}";
  $("modalMetadata").textContent = detail.metadataJSON || "{}";
  $("modalOutput").textContent = detail.outputText || "(none)";
  $("modalHistory").textContent = detail.historyJSON || "[]";
  let conversation = detail.conversationJSON || "[]";
  if (detail.stdoutLogTail && detail.stdoutLogTail.trim()) conversation += "\n\n[stdout log tail]\n" + detail.stdoutLogTail;
  $("modalConversation").textContent = conversation;
  renderGitDiff(detail);
  const modal = $("taskModal");
  modal.className = "modal" + (detail.status === "completed" ? " done-success" : detail.status === "failed" ? " done-failed" : "");
  $("taskBackdrop").classList.add("open");
}
function closeTaskDetails() { $("taskBackdrop").classList.remove("open"); }

$("addTask").addEventListener("click", createTask);
$("refresh").addEventListener("click", refreshAll);
$("modalClose").addEventListener("click", closeTaskDetails);
$("taskBackdrop").addEventListener("click", (event) => { if (event.target === $("taskBackdrop")) closeTaskDetails(); });
document.addEventListener("visibilitychange", () => {
  if (document.hidden) stopPolling(); else { refreshAll(); startPolling(); }
});
window.addEventListener("pagehide", stopPolling);
render([]);
refreshAll();
startPolling();
