// The page's one way to the native side: `window.kivoBridge`, installed by the window host before
// any page script runs. `invoke` resolves with a command's JSON result, or rejects with the
// command's error object {code, message} or with the bridge's own text when it refuses the call.
//
// Plug-in commands go through the same `invoke` under their "plugin:" keys:
//   plugin:opener|open_url              {url}            open a link with its registered application
//   plugin:updater|check                {}               null, or the pending update {rid, version, ...}
//   plugin:updater|download_and_install {onEvent, rid}   download, verify and start the installer
//   plugin:process|restart              {}               restart the program
// `onEvent` is the progress channel of the download: the id that `createChannel` gives. The host
// posts progress messages to it; the page registers no listener and drops them. A host without
// `createChannel` gets null there.

export interface KivoBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  createChannel?(onMessage?: (message: unknown) => void): unknown;
}

declare global {
  interface Window {
    kivoBridge?: KivoBridge;
  }
}

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

function bridge(): KivoBridge {
  const found = typeof window === "undefined" ? undefined : window.kivoBridge;
  if (!found) throw new Error("The native bridge is not available");
  return found;
}

export const invoke: Invoke = (name, args = {}) => {
  try {
    return bridge().invoke(name, args);
  } catch (failure) {
    return Promise.reject(failure);
  }
};

/** A progress channel that nobody listens to. */
export function silentChannel(): unknown {
  const host = bridge();
  return host.createChannel ? host.createChannel() : null;
}
