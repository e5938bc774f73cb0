// The page's bridge to the back end: window.quorbit. Every call waits for the
// one before it to settle, so the back end sees the page's calls in the order
// they were made and a failed call never holds up the ones behind it.
(function () {
  'use strict';
  // Without the shell's global object this throws and no bridge exists.
  const core = window.__KELVORY__.core;
  const invoke = core.invoke.bind(core);
  let queue = Promise.resolve();

  // The shell may reject with an Error or with the bare message; callers see the text.
  const messageOf = (reason) =>
    reason !== null && typeof reason === 'object' && 'message' in reason ? String(reason.message) : String(reason);

  function call(command, args) {
    const job = queue.then(() => invoke(command, args === undefined ? {} : args))
      .catch((reason) => { throw messageOf(reason); });
    queue = job.catch(() => {});
    return job;
  }

  window.quorbit = {
    state: () => call('get_state'),
    edit: (kind, id, patch) => call('edit_item', { kind, id, patch }),
    export: () => call('export_backup'),
    import: () => call('import_backup'),
    openSupport: () => call('open_support'),
    // The back end sends no events, so the handler is kept nowhere.
    onUpdate: (handler) => { void handler; },
  };
})();
