// The page's side of the command channel, injected by the shell at document
// start into the top frame of the application's page (see bridge.h). The
// shell puts the launch's invoke key and the address of the answers in place
// of their markers. Everything the bridge relies on is taken before any page
// script runs, so a page script that later replaces postMessage, fetch or
// JSON.parse never sees the key or an answer.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kelvory;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var get = window.fetch.bind(window);
  var bodyText = Function.prototype.call.bind(Response.prototype.text);
  var answers = '__KELVORY_ANSWERS__';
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
    // The reply is the ticket of the answer's JSON text, fetched once.
    return sent.then(function (ticket) {
      return get(answers + ticket, { cache: 'no-store' }).then(function (response) {
        if (!response.ok) throw 'The answer of the call was lost.';
        return bodyText(response);
      }).then(function (answer) { return parse(answer); }, function (error) { throw text(error); });
    }, function (error) { throw text(error); });
  }
  Object.defineProperty(window, '__KELVORY__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    writable: false, enumerable: false, configurable: false
  });
})();
