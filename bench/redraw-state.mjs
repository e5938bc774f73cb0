// Shared by the redraw benchmarks: a script for the page that defines
// window.redrawBench(count, runs). It builds a StateView of `count` tasks over
// 20 lists (the shape get_state answers) and times render() in the view that
// shows every task, with the layout it causes, in two cases:
//   edit:  the redraw after one task changed (a new state object each time, as
//          every answer of the back end is), the case of every tick and star;
//   fresh: drawing every row into an empty task area (coming from a view
//          without tasks).
// For each: "shown" until render returns with the rows on screen laid out,
// "complete" until every row is in the page. Medians of `runs` redraws.
export const installBench = `
window.redrawBench = async (count, runs) => {
  const pad = (n, w) => String(n).padStart(w, '0');
  const day = today();
  const lists = [];
  for (let i = 0; i < 20; i += 1) lists.push({ id: 'list-' + pad(i, 3), title: 'List number ' + i });
  const tasks = [];
  for (let i = 0; i < count; i += 1) {
    const task = { id: 'task-' + pad(i, 6), title: 'Task ' + i + ' with a title of usual length', done: i % 4 === 0,
      important: i % 7 === 0, list: i % 3 === 0 ? '' : lists[i % 20].id };
    if (i % 5 === 0) task.due = '2026-' + pad(1 + (i % 12), 2) + '-' + pad(1 + (i % 28), 2);
    if (i % 6 === 0) task.myDay = day;
    if (i % 9 === 0) task.notes = 'Some notes for task ' + i;
    tasks.push(task);
  }
  const area = document.getElementById('tasks');
  const rows = () => area.getElementsByTagName('article').length;
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
  const newState = () => ({ lists, path: '/tmp/data.json', status: 'Local only · saved', tasks: tasks.map((t) => ({ ...t })) });
  const timeRedraw = async (into) => {
    const start = performance.now();
    render();
    void area.getBoundingClientRect().height;
    into.shown.push(performance.now() - start);
    while (drawPending) await turn();
    void area.getBoundingClientRect().height;
    into.complete.push(performance.now() - start);
    await turn();
  };
  const edit = { shown: [], complete: [] };
  const fresh = { shown: [], complete: [] };
  search = '';
  for (let r = 0; r < runs; r += 1) {
    selected = 'all';
    state = newState();
    render();
    while (drawPending) await turn();
    // One edit: a task changes its title and its completion.
    const changed = tasks[(r * 397) % count];
    changed.done = !changed.done;
    changed.title = 'Edited ' + r + ' ' + changed.title;
    state = newState();
    await timeRedraw(edit);
    selected = 'overdue';
    state = { ...newState(), tasks: [] };
    render();
    selected = 'all';
    state = newState();
    await timeRedraw(fresh);
  }
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return { edit: { shown: median(edit.shown), complete: median(edit.complete) },
    fresh: { shown: median(fresh.shown), complete: median(fresh.complete) }, rows: rows() };
};
`;
