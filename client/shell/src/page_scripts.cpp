// Scripts that the shell runs in every page before the page's own scripts.
#include "kivo/shell/bridge.hpp"

namespace kivo::shell {

std::string_view bridge_page_script() {
  // window.kivoBridge.invoke(name, args) -> Promise; window.kivoBridge.createChannel(onMessage)
  // makes a channel that can be passed as an argument (it travels as "__CHANNEL__:<id>") and
  // receives what the native side posts to it. The host answers through __reply and __channel,
  // each with a JSON text. Every call carries the nonce of the document that made it ("doc"); the
  // WebView2 host names it in each answer it posts, and a document takes only its own: after a
  // reload the old document still runs until the new one commits, with ids that start again at 1.
  // For the same reason the WebView2 host gives each document it opens a mark of its own once the
  // document has loaded ({page}); every later call carries it, and a document that called before
  // its mark came says so at once ({page} alone): only a call or notice with the mark of the
  // document opened last tells the host that its page runs.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.kivoBridge) return;
  var doc = (function () {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    var out = '';
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] + 256).toString(16).slice(1);
    return out;
  })();
  var handlers = window.webkit && window.webkit.messageHandlers;
  var post = null;
  if (handlers && handlers.kivoBridge) {
    var h = handlers.kivoBridge;
    post = function (text) { h.postMessage(text); };
  } else if (window.chrome && window.chrome.webview) {
    var w = window.chrome.webview;
    post = function (text) { w.postMessage(text); };
    // The WebView2 host answers by posting {doc, reply, ok, json} or {doc, channel, json} back.
    w.addEventListener('message', function (event) {
      var m = event.data;
      if (!m || typeof m !== 'object') return;
      if (typeof m.page === 'number' && m.doc === undefined) {
        page = m.page;
        if (called) post(JSON.stringify({ page: page }));
        return;
      }
      if (m.doc !== doc || typeof m.json !== 'string') return;
      if (typeof m.reply === 'number') reply(m.reply, m.ok === true, m.json);
      else if (typeof m.channel === 'number') channelMessage(m.channel, m.json);
    });
  }
  var page = null;
  var called = false;
  var pending = new Map();
  var channels = new Map();
  var nextId = 1;

  function Channel(onmessage) {
    var id = nextId++;
    var self = this;
    this.id = id;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    channels.set(id, function (message) { self.onmessage(message); });
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (!post) { reject('the page bridge has no native end'); return; }
      var id = nextId++;
      var message = { id: id, doc: doc };
      if (page !== null) message.page = page;
      message.cmd = String(name);
      message.args = args === undefined ? {} : args;
      var text;
      try {
        text = JSON.stringify(message);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try { post(text); called = true; } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }

  function reply(id, ok, text) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(text); } catch (e) { call.reject(String(e)); return; }
    (ok ? call.resolve : call.reject)(value);
  }

  function channelMessage(id, text) {
    var deliver = channels.get(id);
    if (!deliver) return;
    var value;
    try { value = JSON.parse(text); } catch (e) { return; }
    try { deliver(value); } catch (e) { setTimeout(function () { throw e; }); }
  }

  function createChannel(onMessage) { return new Channel(onMessage); }

  var bridge = { invoke: invoke, createChannel: createChannel };
  Object.defineProperty(bridge, '__reply', { value: reply });
  Object.defineProperty(bridge, '__channel', { value: channelMessage });
  Object.defineProperty(window, 'kivoBridge', { value: Object.freeze(bridge), enumerable: true });
})();
)JS";
  return kScript;
}

std::string_view link_click_page_script() {
  // A click on a link that would open a new window (target "_blank", or Ctrl or Shift held) goes to
  // the link opener when the address is a web, mail or telephone link. Clicks the page handled
  // itself, other buttons, and clicks with Meta or Alt stay with the page.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && node.nodeName.toUpperCase() === 'A' && node.href) {
        anchor = node;
        break;
      }
    }
    if (!anchor) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(anchor.href); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.kivoBridge.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
  return kScript;
}

}  // namespace kivo::shell
