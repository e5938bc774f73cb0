// An in-memory stand-in for the protected workspace file behind
// shared_load / shared_save: it keeps the last saved document as JSON text,
// so what a test reads back is what was saved, never a shared object.
export function memoryDisk(initial = null) {
  const disk = {
    text: initial === null ? null : JSON.stringify(initial),
    loads: 0,
    saves: [], // every saved text, in order
    failLoad: null, // a message: the next loads fail with it
    failSave: null, // a message: the next saves fail with it
    holdSave: null, // a promise: the next save waits for it
    async load() {
      disk.loads += 1;
      await null;
      if (disk.failLoad !== null) throw disk.failLoad;
      return disk.text === null ? null : JSON.parse(disk.text);
    },
    async save(doc) {
      const text = JSON.stringify(doc);
      const hold = disk.holdSave;
      disk.holdSave = null;
      if (hold) await hold;
      await null;
      if (disk.failSave !== null) throw disk.failSave;
      disk.text = text;
      disk.saves.push(text);
    },
    /** The saved document, parsed; null when nothing was saved. */
    stored() {
      return disk.text === null ? null : JSON.parse(disk.text);
    },
  };
  return disk;
}
