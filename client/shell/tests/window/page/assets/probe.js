// Drives the page bridge as the front end does and reports what it saw through the bridge.
const bridge = window.kivoBridge;
const results = { bridgeBeforePageScripts: window.__bridgeBeforePageScripts === true };
// Tells the host that this very document is still the one shown.
window.__probeDocument = true;

function show(name, value) {
  const item = document.createElement('li');
  item.textContent = name + ': ' + JSON.stringify(value);
  document.getElementById('log').append(item);
}

async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (error) {
    return { err: error };
  }
}

async function run() {
  results.echo = await settle(bridge.invoke('echo', { n: 1, text: 'ü "quoted" \u2028 </script>' }));
  results.noArgs = await settle(bridge.invoke('echo'));
  results.fail = await settle(bridge.invoke('fail', {}));
  results.notFound = await settle(bridge.invoke('no_such_command', {}));
  results.appState = await settle(bridge.invoke('get_app_state', {}));
  results.noMode = await settle(bridge.invoke('set_tunnel_mode', {}));
  results.concurrent = await Promise.all([
    settle(bridge.invoke('later', { n: 1 })),
    settle(bridge.invoke('echo', { n: 2 })),
  ]);
  results.refused = await settle(bridge.invoke('plugin:window|set_title', { title: 'x' }));
  results.allowed = await settle(
    bridge.invoke('plugin:opener|open_url', { url: 'tg://proxy?server=127.0.0.1&port=443&secret=ab' }));
  results.linkRefused = await settle(
    bridge.invoke('plugin:opener|open_url', { url: 'https://example.com/' }));

  // The updater as the page drives it, with a progress channel.
  const events = [];
  const channel = bridge.createChannel((message) => events.push(message));
  const update = await settle(bridge.invoke('plugin:updater|check', {}));
  results.update = update.ok
    ? { currentVersion: update.ok.currentVersion, version: update.ok.version, rid: typeof update.ok.rid === 'number' }
    : update;
  results.download = await settle(
    bridge.invoke('plugin:updater|download_and_install', { onEvent: channel, rid: update.ok && update.ok.rid }));
  results.events = events;

  // A message from another realm (an empty frame of this page, which the host's scripts never
  // reach) is another document's, although the view shows the local page. It answers a call of
  // this page that the host holds, so its answer is the only one that call can get.
  const frame = document.createElement('iframe');
  document.body.append(frame);
  const heldId = bridge.createChannel(() => {}).id + 1;
  const held = settle(bridge.invoke('hold', {}));
  frame.contentWindow.webkit.messageHandlers.kivoBridge.postMessage(
    JSON.stringify({ id: heldId, cmd: 'echo', args: {} }));
  results.foreign = await held;

  // A new window opens nothing; the page gets null.
  results.windowOpen = window.open('https://example.com/popup') === null ? 'null' : 'a window';

  // Clicks on links: the page's own listener runs after the shell's and keeps the page in place.
  results.clicks = [];
  const keepInPlace = (event) => {
    results.clicks.push({ id: event.target.id, prevented: event.defaultPrevented });
    event.preventDefault();
  };
  window.addEventListener('click', keepInPlace);
  const clicks = [
    ['plain', {}],
    ['plain', { ctrlKey: true }],
    ['blank', {}],
    ['plain', { ctrlKey: true, altKey: true }],
    ['plain', { ctrlKey: true, button: 1 }],
    ['mail', { shiftKey: true }],
  ];
  for (const [id, init] of clicks) {
    const options = { bubbles: true, cancelable: true, composed: true, button: 0, ...init };
    document.getElementById(id).dispatchEvent(new MouseEvent('click', options));
  }
  window.removeEventListener('click', keepInPlace);
  // A link into a new window that the link opener does not take: the host refuses the window.
  document.getElementById('other').click();
  results.inner = [window.innerWidth, window.innerHeight];
  // The document's policy: the markup's inline script did not run, nor does one added now; the
  // page's own script (this one) and style sheet did load.
  const added = document.createElement('script');
  added.textContent = 'window.__addedRan = true;';
  document.head.append(added);
  results.policy = {
    inlineRan: window.__inlineRan === true,
    addedRan: window.__addedRan === true,
    styled: getComputedStyle(document.body).marginTop,
  };
  for (const [name, value] of Object.entries(results)) show(name, value);
  // Let the opener's calls from the clicks reach the system before reporting.
  await new Promise((resolve) => setTimeout(resolve, 500));
  results.violations = window.__violations;
  await bridge.invoke('report', results);
}

run().catch((error) => bridge.invoke('report', { crashed: String(error) }));
