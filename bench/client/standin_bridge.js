// The bench's stand-in for window.kivoBridge in Chromium, which has no native end of its own:
// every invoke is posted to the bench's page server, which hands it to kivo-client-bridge (the
// client's own dispatcher) and answers with its reply. So the page makes the same calls on the
// same 3 s poll as in the program, and gets the answers of the same core. It also reports the
// engine's own Paint Timing entries, a cross-check of the bench's screen watch, and the steps of
// the start (page loaded, first call, first answer) as the program's timing marks give them.
(function () {
  'use strict';
  if (window.kivoBridge) return;
  var nextId = 1;
  var marked = {};

  function mark(name, at) {
    if (marked[name]) return;
    marked[name] = true;
    fetch('/__bench/paint', { method: 'POST', body: JSON.stringify({ name: name, at: at }) });
  }

  function now() { return performance.timeOrigin + performance.now(); }

  function invoke(name, args) {
    var body = JSON.stringify({ id: nextId++, cmd: String(name), args: args === undefined ? {} : args });
    mark('first-call', now());
    return fetch('/__bench/invoke', { method: 'POST', body: body })
      .then(function (response) { return response.json(); })
      .then(function (answer) {
        mark('first-answer', now());
        return Object.prototype.hasOwnProperty.call(answer, 'ok') ? answer.ok : Promise.reject(answer.err);
      });
  }

  window.addEventListener('load', function () {
    setTimeout(function () {
      var nav = performance.getEntriesByType('navigation')[0];
      if (!nav) return;
      mark('page-committed', performance.timeOrigin + nav.responseStart);
      mark('page-loaded', performance.timeOrigin + nav.loadEventEnd);
    });
  });

  function Channel() { this.id = nextId++; }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  function createChannel() { return new Channel(); }

  Object.defineProperty(window, 'kivoBridge', {
    value: Object.freeze({ invoke: invoke, createChannel: createChannel }),
    enumerable: true,
  });

  try {
    new PerformanceObserver(function (list) {
      list.getEntries().forEach(function (entry) {
        fetch('/__bench/paint', {
          method: 'POST',
          body: JSON.stringify({ name: entry.name, at: performance.timeOrigin + entry.startTime }),
        });
      });
    }).observe({ type: 'paint', buffered: true });
  } catch (e) {}
})();
