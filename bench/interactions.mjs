// Shared by the 10,000-task benchmarks: a script for the page that defines
// window.interactionBench(kind, runs). It drives the page as a user would
// (a tick, an add, a search keystroke, a switch of view, all in "All tasks"
// or towards it) and times each from the input's own event, caught before the
// page's handler runs, to the first animation frame after the result is in
// the DOM: a timer set from that frame's requestAnimationFrame callback runs
// once the frame's style, layout and paint are done, before any timer the
// page sets later (its next drawing steps). A message posted from the same
// callback is no such mark in WebKit, which runs the timers queued meanwhile,
// and the frames they cause, first; its time is kept as `messages`. Answers
// the median of `runs` in milliseconds, every run's figure, for the calls
// through window.quorbit.edit the time to their answers (`answers`), and the
// time spent in the page's render calls within each run (`renders`).
export const installInteractionBench = `
window.interactionBench = async (kind, runs) => {
  const $ = (id) => document.getElementById(id);
  const now = () => performance.now();
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const settle = async () => {
    while (drawPending || window.__kelvoryInFlight > 0) await turn();
    await frame();
    await frame();
  };
  // Resolves with the times of the first frame drawn once shown() holds: by a
  // timer and by a message.
  const shownAt = (shown) => new Promise((resolve) => {
    const check = () => {
      if (!shown()) return requestAnimationFrame(check);
      const at = { frame: 0, message: 0 };
      const done = () => { if (at.frame && at.message) resolve(at); };
      setTimeout(() => { at.frame = now(); done(); }, 0);
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { at.message = now(); done(); };
      channel.port2.postMessage(0);
    };
    requestAnimationFrame(check);
  });
  const messages = [];
  const answers = [];
  const renders = [];
  let rendering = 0;
  const draw = window.render;
  window.render = (...args) => {
    const begun = now();
    try {
      return draw(...args);
    } finally {
      rendering += now() - begun;
    }
  };
  const edit = window.quorbit.edit;
  window.quorbit.edit = (...args) => {
    const sent = now();
    const answer = edit(...args);
    answer.then(() => answers.push(now() - sent), () => {});
    return answer;
  };
  // Times one input: \`act\` fires it, \`shown\` says when its result is in the page.
  const time = async (target, type, act, shown) => {
    let start = 0;
    const mark = () => { start = now(); };
    target.addEventListener(type, mark, { capture: true, once: true });
    const end = shownAt(shown);
    rendering = 0;
    act();
    const at = await end;
    if (!start) throw new Error('the input event never came');
    renders.push(rendering);
    messages.push(at.message - start);
    return at.frame - start;
  };
  const view = async (name) => {
    const button = [...document.querySelectorAll('#views button')].find((b) => b.children[1].textContent === name);
    button.click();
    await settle();
  };
  const summary = () => $('summary').textContent;
  const search = async (value) => {
    $('search').value = value;
    $('search').dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
  };

  const steps = {
    // Ticks the first open row on screen: it leaves the open rows for "Completed".
    // The box takes the focus first, as a click on it does, so the row takes
    // the focus along.
    async tick(r) {
      const box = $('tasks').querySelector('article.task:not(.done) input');
      const id = box.closest('article').dataset.id;
      const before = summary();
      return time(box, 'change', () => { box.focus(); box.click(); }, () => {
        const row = $('tasks').querySelector('article[data-id="' + id + '"]');
        return summary() !== before && (!row || (row.classList.contains('done') && row.querySelector('input').checked));
      });
    },
    // Adds a task; its row sorts among the tasks without a due date.
    async add(r) {
      const title = 'Bench task ' + r + ' ' + Math.random().toString(36).slice(2, 8);
      $('newTask').value = title;
      const before = summary();
      return time($('add'), 'submit', () => $('add').requestSubmit(), () => summary() !== before
        && [...$('tasks').querySelectorAll('.tasktitle')].some((t) => t.textContent === title));
    },
    // One keystroke into the empty search box: every task is searched.
    async search(r) {
      const key = String((r % 9) + 1);
      const input = $('search');
      const value = input.value + key;
      const shown = () => $('heading').textContent === 'Search results' && summary() !== before
        && ($('tasks').querySelector('article') !== null || $('tasks').querySelector('.empty') !== null);
      const before = summary();
      const ms = await time(input, 'input', () => {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }, shown);
      await settle();
      await search('');
      return ms;
    },
    // From "My Day" to "All tasks" by its sidebar button.
    async switch(r) {
      await view('My Day');
      const button = [...document.querySelectorAll('#views button')].find((b) => b.children[1].textContent === 'All tasks');
      return time($('views'), 'click', () => button.click(),
        () => $('heading').textContent === 'All tasks' && $('tasks').querySelector('article') !== null);
    },
  };

  await search('');
  await view('All tasks');
  const figures = [];
  try {
    for (let r = 0; r < runs; r += 1) {
      figures.push(await steps[kind](r));
      await settle();
      if (kind === 'switch' || kind === 'search') await view('All tasks');
    }
  } finally {
    window.quorbit.edit = edit;
    window.render = draw;
  }
  const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : null);
  return { median: median(figures), figures, messages: median(messages), answers: median(answers),
    renders: median(renders), rows: $('tasks').querySelectorAll('article').length };
};

// The bridge's round trip of one get_state, the answer's parse included.
window.bridgeBench = async (runs) => {
  const invoke = window.__KELVORY__.core.invoke;
  const figures = [];
  for (let r = 0; r < runs; r += 1) {
    const start = performance.now();
    const answer = await invoke('get_state');
    figures.push(performance.now() - start);
    if (!Array.isArray(answer.tasks)) throw new Error('get_state answered no tasks');
  }
  const sorted = [...figures].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], figures };
};
`;

export const KINDS = ['tick', 'add', 'search', 'switch'];

// Prints one interaction's figure as `MS <name> <median>` for `engine`
// ("webkit" or "chromium"), and with KELVORY_BENCH_VERBOSE every run's figure
// and the two side figures.
export function printInteraction(kind, engine, result) {
  const name = kind === 'search' ? `search_10k_${engine}` : `${kind}_all_10k_${engine}`;
  console.log(`MS ${name} ${result.median.toFixed(1)}`);
  if (!process.env.KELVORY_BENCH_VERBOSE) return;
  const extra = (label, ms) => (ms === null ? '' : `; ${label} ${ms.toFixed(0)}`);
  console.log(`# ${kind}: ${result.figures.map((f) => f.toFixed(0)).join(' ')}${extra('by a message', result.messages)}`
    + `${extra('answers', result.answers)}${extra('render', result.renders)}`);
}
