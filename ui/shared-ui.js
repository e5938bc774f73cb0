// The "Shared lists" dialog: the only place where shared lists are shown and
// changed. It drives one SharedWorkspace for the page's life, bound straight
// to the shell's invoke function (the engine has its own queue, so these
// calls bypass window.quorbit's). It reads the local state only to offer
// local lists and to copy one; it never changes local data.
//
// Every step that calls a queued engine operation runs as an action: one at
// a time, with the controls disabled, its failure shown in the status line
// and automatic polling paused until the user synchronises successfully.
// el and messageOf are the page script's (renderer.js, loaded before this module).
import { trimSpace } from './cloud-invite.js';
import { SharedWorkspace } from './shared-store.js';

const core = window.__KELVORY__.core;
const invoke = (command, args) => core.invoke(command, args);

const workspace = new SharedWorkspace({
  load: () => invoke('shared_load', {}),
  save: async (doc) => { await invoke('shared_save', { state: doc }); },
  request: (path, token, body) => invoke('shared_request', { path, token, body: body ?? null }),
});

const POLL_MS = 300000;

let selected = null;
let editing = null;
let editingInitial = null;
let busy = false;
let autoPaused = false;
let initialised = false;
let localLists = [];
// Counted so that an answer can tell whether the dialog was closed (or
// opened anew) while it was on its way.
let closes = 0;
let openings = 0;

const $ = (id) => document.getElementById(id);
const dialog = $('sharedDialog');
const controls = $('sharedInteractive');

function status(text) {
  $('sharedStatus').textContent = text || '';
}

function setControls(enabled) {
  controls.disabled = !enabled;
}

async function action(steps) {
  if (busy || !initialised) return;
  busy = true;
  setControls(false);
  try {
    await steps();
  } catch (reason) {
    status(messageOf(reason));
    autoPaused = true;
  } finally {
    busy = false;
    // An opening that started meanwhile enables the controls itself when it is done.
    if (initialised) setControls(true);
    render();
  }
}

async function syncSelected() {
  if (selected === null) return;
  const { complete } = await workspace.sync(selected);
  autoPaused = false;
  status(complete ? 'Shared list is up to date.' : 'Some changes remain; sync again when ready.');
}

// ---- Rendering ---------------------------------------------------------------

function hideSecrets() {
  $('sharedInvitation').hidden = true;
  $('sharedInviteCode').value = '';
  $('sharedInviteExpiry').textContent = '';
  $('sharedMemberList').hidden = true;
  $('sharedMemberList').replaceChildren();
}

function closeEditor() {
  editing = null;
  editingInitial = null;
  $('sharedEditForm').hidden = true;
  for (const id of ['sharedTaskTitle', 'sharedTaskDue', 'sharedTaskNotes', 'sharedTaskSteps']) $(id).value = '';
  $('sharedTaskImportant').checked = false;
  $('sharedTaskDone').checked = false;
}

function openEditor(task) {
  editing = task.id;
  editingInitial = {
    title: task.title,
    due: typeof task.due === 'string' ? task.due : '',
    notes: typeof task.notes === 'string' ? task.notes : '',
    steps: Array.isArray(task.steps) ? task.steps : [],
    important: task.important === true,
    done: task.done === true,
  };
  $('sharedTaskTitle').value = editingInitial.title;
  $('sharedTaskDue').value = editingInitial.due;
  $('sharedTaskNotes').value = editingInitial.notes;
  $('sharedTaskSteps').value = editingInitial.steps.join('\n');
  $('sharedTaskImportant').checked = editingInitial.important;
  $('sharedTaskDone').checked = editingInitial.done;
  $('sharedEditForm').hidden = false;
  $('sharedTaskTitle').focus();
}

// Rows are looked up by task id from the delegated handlers on #sharedTasks.
let rowTasks = new Map();

function taskRow(task) {
  const done = task.done === true;
  const row = el('article', done ? 'task shared-task-row done' : 'task shared-task-row');
  row.dataset.id = task.id;
  const box = el('input');
  box.type = 'checkbox';
  box.checked = done;
  box.setAttribute('aria-label', `Complete ${task.title}`);
  const body = el('button', 'taskbody');
  body.type = 'button';
  body.append(el('span', 'tasktitle', task.title));
  const meta = [];
  if (typeof task.due === 'string' && task.due !== '') meta.push(`Due ${task.due}`);
  if (task.important === true) meta.push('Important');
  if (meta.length) body.append(el('span', 'meta', meta.join(' · ')));
  row.append(box, body);
  return row;
}

function render() {
  let shown;
  try {
    shown = workspace.view();
  } catch {
    return; // nothing loaded yet
  }
  const before = selected;
  if (!shown.lists.some((l) => l.id === selected)) selected = shown.lists.length ? shown.lists[0].id : null;
  if (selected !== before) {
    closeEditor();
    hideSecrets();
  }

  $('sharedIdentity').textContent = shown.registered
    ? 'This installation is activated.' : 'Join an invitation or activate an initial pilot device.';
  $('sharedActivatePanel').hidden = shown.registered || shown.pendingJoin;
  $('sharedPendingJoin').hidden = !shown.pendingJoin;
  $('sharedJoinForm').hidden = shown.pendingJoin;
  $('sharedWork').hidden = !shown.registered;

  const choice = $('sharedSelect');
  choice.replaceChildren(...shown.lists.map((l) => {
    const option = el('option', '', l.title);
    option.value = l.id;
    return option;
  }));
  if (selected !== null) choice.value = selected;

  const current = shown.lists.find((l) => l.id === selected);
  $('sharedListContent').hidden = current === undefined;
  $('sharedSync').disabled = current === undefined;
  if (current === undefined) return;

  const pending = `${current.pending} pending change${current.pending === 1 ? '' : 's'}`;
  $('sharedListStatus').textContent = `${current.role === 'owner' ? 'Owner' : 'Member'} · `
    + `${current.ready ? 'Shared list' : 'Waiting for first sync'} · ${pending}`;
  for (const id of ['sharedInvite', 'sharedMembers', 'sharedRename']) $(id).hidden = current.role !== 'owner';

  rowTasks = new Map(current.tasks.map((t) => [t.id, t]));
  const rows = current.tasks.map(taskRow);
  $('sharedTasks').replaceChildren(...(rows.length ? rows : [el('p', 'muted', 'No shared tasks yet.')]));
}

// ---- Opening and closing -------------------------------------------------------

async function openDialog() {
  if (dialog.open) return;
  const opening = ++openings;
  initialised = false;
  dialog.showModal();
  setControls(false);
  status('Opening protected shared storage…');
  try {
    await workspace.init();
    const local = await window.quorbit.state();
    if (opening !== openings) return;
    localLists = Array.isArray(local.lists) ? local.lists : [];
    const empty = el('option', '', 'Empty list');
    empty.value = '';
    const options = [empty];
    for (const list of localLists) {
      if (typeof list.title !== 'string' || list.title === '') continue;
      const option = el('option', '', `Copy: ${list.title}`);
      option.value = list.id;
      options.push(option);
    }
    $('sharedCopyFrom').replaceChildren(...options);
    initialised = true;
    status('');
    render();
    if (!busy) setControls(true);
    // The controls were disabled while the workspace loaded, which took the
    // focus from the dialog's first field: give it back.
    if (!dialog.contains(document.activeElement)) dialog.querySelector('[autofocus]')?.focus();
  } catch (reason) {
    if (opening !== openings) return;
    initialised = false;
    status(messageOf(reason));
  }
}

function onClose() {
  closes += 1;
  hideSecrets();
  closeEditor();
  $('sharedJoinCode').value = '';
  $('sharedActivationCode').value = '';
}

// ---- Controls ------------------------------------------------------------------

function submitted(id, handler) {
  $(id).addEventListener('submit', (event) => {
    event.preventDefault();
    handler();
  });
}

submitted('sharedActivateForm', () => {
  const code = $('sharedActivationCode').value;
  $('sharedActivationCode').value = '';
  action(async () => {
    await workspace.activate(code);
    status('Pilot device activated.');
  });
});

submitted('sharedJoinForm', () => {
  const code = $('sharedJoinCode').value;
  $('sharedJoinCode').value = '';
  action(async () => {
    selected = await workspace.join(code);
    hideSecrets();
    closeEditor();
    status('Joined. Getting the shared list…');
    await syncSelected();
  });
});

$('sharedRetryJoin').addEventListener('click', () => action(async () => {
  selected = await workspace.retryJoin();
  await syncSelected();
}));

$('sharedDiscardJoin').addEventListener('click', () => {
  if (busy || !initialised) return;
  if (!confirm('Discard the saved invitation? If the invitation has already been claimed, ask the owner for a new code.')) return;
  action(async () => {
    await workspace.discardPending();
    status('Pending invitation discarded.');
  });
});

submitted('sharedCreateForm', () => {
  const name = trimSpace($('sharedListName').value);
  const from = $('sharedCopyFrom').value;
  if (!name) return;
  action(async () => {
    let tasks = [];
    if (from) {
      if (!confirm('Copy tasks from this personal list into a separate shared list? The original stays private and independent.')) return;
      const local = await window.quorbit.state();
      tasks = local.tasks.filter((t) => t.list === from);
    }
    selected = await workspace.createList(name, tasks);
    $('sharedListName').value = '';
    $('sharedCopyFrom').value = '';
    hideSecrets();
    closeEditor();
    status('Shared list saved on this computer.');
    await syncSelected();
  });
});

$('sharedSelect').addEventListener('change', () => {
  selected = $('sharedSelect').value || null;
  hideSecrets();
  closeEditor();
  render();
  status('');
});

$('sharedSync').addEventListener('click', () => action(syncSelected));

$('sharedInvite').addEventListener('click', () => action(async () => {
  const seen = closes;
  const { code, expiresAt } = await workspace.invite(selected);
  if (seen !== closes) return;
  $('sharedInviteCode').value = code;
  const when = new Date(expiresAt * 1000).toLocaleString();
  $('sharedInviteExpiry').textContent = `Expires ${when}. Send only to the intended person.`;
  $('sharedInvitation').hidden = false;
  status('Invitation ready.');
}));

$('sharedCopyCode').addEventListener('click', async () => {
  const field = $('sharedInviteCode');
  const code = field.value;
  if (!code) return;
  try {
    await navigator.clipboard.writeText(code);
    status('Invitation copied.');
  } catch {
    field.focus();
    field.select();
    status('Press Ctrl+C to copy the selected invitation.');
  }
});

$('sharedMembers').addEventListener('click', () => action(async () => {
  const seen = closes;
  const members = await workspace.members(selected);
  // The list is hidden at every close, so one that arrives after it stays unshown.
  if (seen !== closes) return;
  const own = workspace.view().deviceId;
  const box = $('sharedMemberList');
  box.replaceChildren(el('h3', '', 'Members'), ...members.map((m) =>
    el('div', 'shared-member', `${m.deviceId === own ? 'This device' : m.deviceId} · ${m.role}`)));
  box.hidden = false;
}));

$('sharedRename').addEventListener('click', () => {
  if (busy || !initialised || selected === null) return;
  const current = workspace.view().lists.find((l) => l.id === selected);
  const answer = prompt('Shared list name', current ? current.title : '');
  if (answer === null || trimSpace(answer) === '') return;
  action(async () => {
    await workspace.rename(selected, trimSpace(answer));
    status('Name saved.');
  });
});

submitted('sharedAddForm', () => {
  const field = $('sharedTaskNew');
  const title = trimSpace(field.value);
  if (!title) return;
  action(async () => {
    await workspace.editTask(selected, null, { title, done: false, important: false });
    field.value = '';
    status('Task saved.');
  });
});

$('sharedTasks').addEventListener('change', (event) => {
  const box = event.target;
  const row = box.closest('article.task');
  const task = row && rowTasks.get(row.dataset.id);
  if (!task || box.type !== 'checkbox') return;
  const done = box.checked;
  action(async () => {
    await workspace.editTask(selected, task.id, { done });
    status('Change saved on this computer.');
  });
});

$('sharedTasks').addEventListener('click', (event) => {
  const body = event.target.closest('button.taskbody');
  const row = body && body.closest('article.task');
  const task = row && rowTasks.get(row.dataset.id);
  if (task) openEditor(task);
});

submitted('sharedEditForm', () => {
  if (editing === null) return;
  const values = {
    title: trimSpace($('sharedTaskTitle').value),
    due: $('sharedTaskDue').value,
    notes: $('sharedTaskNotes').value,
    steps: $('sharedTaskSteps').value.split('\n').map(trimSpace).filter((line) => line !== ''),
    important: $('sharedTaskImportant').checked,
    done: $('sharedTaskDone').checked,
  };
  const patch = {};
  for (const [field, value] of Object.entries(values)) {
    if (JSON.stringify(value) !== JSON.stringify(editingInitial[field])) patch[field] = value;
  }
  if (Object.keys(patch).length === 0) {
    closeEditor();
    return;
  }
  const taskId = editing;
  action(async () => {
    await workspace.editTask(selected, taskId, patch);
    closeEditor();
    status('Changes saved.');
  });
});

$('sharedEditCancel').addEventListener('click', closeEditor);

$('sharedTaskDelete').addEventListener('click', () => {
  if (editing === null || busy || !initialised) return;
  if (!confirm('Delete this task from the shared list?')) return;
  const taskId = editing;
  action(async () => {
    await workspace.editTask(selected, taskId, { deleted: true });
    closeEditor();
    status('Task deleted locally. Sync to update the shared list.');
  });
});

$('sharedButton').addEventListener('click', openDialog);
$('sharedClose').addEventListener('click', () => dialog.close());
dialog.addEventListener('close', onClose);

// Only the selected list is polled, and only while the dialog is open, ready
// and idle, polling is not paused and no task is being edited.
setInterval(() => {
  if (!dialog.open || !initialised || busy || autoPaused || selected === null || editing !== null) return;
  action(syncSelected);
}, POLL_MS);
