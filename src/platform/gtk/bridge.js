// The page's side of the command channel, injected by the shell at document
// start into the top frame of the application's page (see bridge.h). The
// shell puts the launch's invoke key in place of its marker. Everything the
// bridge relies on is taken before any page script runs, so a page script
// that later replaces postMessage or JSON.parse never sees the key.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kelvory;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var key = '__KELVORY_INVOKE_KEY__';
  function text(reason) {
    return reason !== null && typeof reason === 'object' && typeof reason.message === 'string'
      ? reason.message : String(reason);
  }
  function invoke(cmd, args) {
    var sent;
    try {
      sent = post({ cmd: cmd, args: args === undefined ? {} : args, key: key });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return sent.then(function (answer) { return parse(answer); },
                     function (error) { throw text(error); });
  }
  Object.defineProperty(window, '__KELVORY__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    writable: false, enumerable: false, configurable: false
  });
})();
