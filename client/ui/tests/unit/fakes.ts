import type { ClientCache } from "../../src/types";

/** Browser storage kept in memory; `failWrites` makes every write throw as a full storage does. */
export class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.items.set(key, String(value));
  }
}

export function clientState(overrides: Partial<ClientCache> = {}): ClientCache {
  return {
    deviceId: "6f1c2b8e-5d4a-4f3b-9a2e-7c8d9e0f1a2b",
    token: null,
    subscription: null,
    subscriptionEndsAt: null,
    selectedTransport: { mode: "auto", transport: null },
    selectedNode: { mode: "auto", nodeName: null },
    vpnConfig: null,
    vpnConfigTransport: null,
    connectedTransport: null,
    connectedNode: null,
    tunnelMode: "full",
    splitTunnelRules: [],
    catalogMigrated: true,
    lastSessionCheckAt: null,
    connectionStatus: "idle",
    lastError: null,
    ...overrides,
  };
}

/** A promise whose outcome the test decides later. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
