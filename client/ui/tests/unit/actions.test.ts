import { describe, expect, it } from "vitest";
import {
  appLoad,
  changeTunnelMode,
  loadAppCatalog,
  loadConnectionOptions,
  mustForceFullMode,
  refreshAppState,
  runAction,
  toggleAppVpn,
  type ShellPort,
} from "../../src/actions";
import { makeCommands } from "../../src/commands";
import type { Locale } from "../../src/i18n";
import type { ClientCache, SplitTunnelRule } from "../../src/types";
import { clientState } from "./fakes";

type Handler = (args: Record<string, unknown>) => unknown;

/** A shell whose native side answers from handlers by command name and records every call. */
function fakeShell(handlers: Record<string, Handler | Handler[]>, options: { split?: boolean; locale?: Locale; state?: ClientCache } = {}) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const record = {
    state: options.state ?? null,
    stored: [] as ClientCache[],
    busy: [] as boolean[],
    notices: [] as (string | null)[],
    logs: [] as string[],
    connections: [] as unknown[][],
    catalog: [] as unknown[][],
    catalogErrors: [] as (string | null)[],
    reports: [] as [string, string][],
    flushes: 0,
  };
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    let handler = handlers[name];
    if (Array.isArray(handler)) handler = handler.length > 1 ? handler.shift()! : handler[0];
    if (!handler) throw `command ${name} not found`;
    return handler(args);
  };
  const port: ShellPort = {
    commands: makeCommands(invoke),
    splitAvailable: options.split ?? false,
    locale: () => options.locale ?? "en",
    currentState: () => record.state,
    storeState: (state) => {
      record.state = state;
      record.stored.push(state);
    },
    setBusy: (busy) => void record.busy.push(busy),
    setNotice: (notice) => void record.notices.push(notice),
    appendLog: (line) => void record.logs.push(line),
    setConnections: (items) => void record.connections.push(items),
    setCatalog: (entries) => void record.catalog.push(entries),
    setCatalogError: (error) => void record.catalogErrors.push(error),
    reportProblem: async (message, stage) => void record.reports.push([message, stage]),
    flushReports: async () => void record.flushes++,
  };
  const names = () => calls.map((call) => call.name);
  return { port, calls, names, record };
}

const rule = (id: string, enabled = true): SplitTunnelRule => ({ id, appPath: `C:\\${id}.exe`, appName: id, mode: "throughVpn", enabled });
const fail = (code: string, message = "failed") => () => {
  throw { code, message };
};

describe("mustForceFullMode", () => {
  it.each([
    [false, "idle", "split", true],
    [false, "error", "split", true],
    [false, "connected", "split", false],
    [false, "idle", "full", false],
    [true, "idle", "split", false],
  ] as const)("split available %s, %s, %s: %s", (available, status, mode, expected) => {
    expect(mustForceFullMode(available, status, mode)).toBe(expected);
  });
});

describe("refreshAppState", () => {
  it("forces full mode while split is unavailable and the tunnel is not connected", async () => {
    const split = clientState({ tunnelMode: "split" });
    const full = clientState({ tunnelMode: "full" });
    const shell = fakeShell({ get_app_state: () => split, set_tunnel_mode: () => full });
    await refreshAppState(shell.port, null);
    expect(shell.calls).toEqual([
      { name: "get_app_state", args: {} },
      { name: "set_tunnel_mode", args: { tunnelMode: "full" } },
    ]);
    expect(shell.record.stored).toEqual([full]);
  });

  it("leaves split mode alone while connected", async () => {
    const state = clientState({ tunnelMode: "split", connectionStatus: "connected" });
    const shell = fakeShell({ get_app_state: () => state });
    await refreshAppState(shell.port, state);
    expect(shell.names()).toEqual(["get_app_state"]);
  });

  it.each([
    { name: "changed rules while connected in split mode", split: true, baseline: { rules: [rule("a")] }, next: [rule("a", false)], reapply: true },
    { name: "the same rules", split: true, baseline: { rules: [rule("a")] }, next: [rule("a")], reapply: false },
    { name: "rules in another order", split: true, baseline: { rules: [rule("a"), rule("b")] }, next: [rule("b"), rule("a")], reapply: true },
    { name: "split unavailable", split: false, baseline: { rules: [rule("a")] }, next: [], reapply: false },
    { name: "a baseline in full mode", split: true, baseline: { rules: [rule("a")], mode: "full" as const }, next: [], reapply: false },
    { name: "a baseline that is not connected", split: true, baseline: { rules: [rule("a")], status: "idle" as const }, next: [], reapply: false },
    { name: "no baseline", split: true, baseline: null, next: [], reapply: false },
  ])("re-applies the split policy for $name: $reapply", async ({ split, baseline, next, reapply }) => {
    const base = baseline
      ? clientState({ connectionStatus: baseline.status ?? "connected", tunnelMode: baseline.mode ?? "split", splitTunnelRules: baseline.rules })
      : null;
    const fresh = clientState({ connectionStatus: "connected", tunnelMode: "split", splitTunnelRules: next });
    const after = clientState({ connectionStatus: "connected", tunnelMode: "split", splitTunnelRules: next, lastError: "after" });
    const shell = fakeShell({ get_app_state: [() => fresh, () => after], reapply_split_tunnel_policy: () => ({ status: "connected" }) }, { split });
    await refreshAppState(shell.port, base);
    expect(shell.names()).toEqual(reapply ? ["get_app_state", "reapply_split_tunnel_policy", "get_app_state"] : ["get_app_state"]);
    expect(shell.record.state).toEqual(reapply ? after : fresh);
  });

  it("keeps a state stored before a failing command", async () => {
    const fresh = clientState({ connectionStatus: "connected", tunnelMode: "split", splitTunnelRules: [] });
    const base = clientState({ connectionStatus: "connected", tunnelMode: "split", splitTunnelRules: [rule("a")] });
    const shell = fakeShell({ get_app_state: () => fresh, reapply_split_tunnel_policy: fail("SPLIT_POLICY_REAPPLY_UNAVAILABLE") }, { split: true });
    await expect(refreshAppState(shell.port, base)).rejects.toEqual({ code: "SPLIT_POLICY_REAPPLY_UNAVAILABLE", message: "failed" });
    expect(shell.record.state).toBe(fresh);
  });
});

describe("runAction", () => {
  it("sets busy, clears the notice, runs the work, refreshes and shows completion", async () => {
    const state = clientState();
    const shell = fakeShell({ get_app_state: () => state }, { locale: "ru" });
    const order: string[] = [];
    await runAction(shell.port, "Tunnel mode", async () => void order.push(`busy ${shell.record.busy.join()}`));
    expect(order).toEqual(["busy true"]);
    expect(shell.record.busy).toEqual([true, false]);
    expect(shell.record.notices).toEqual([null, "Готово"]);
    expect(shell.names()).toEqual(["get_app_state"]);
    expect(shell.record.reports).toEqual([]);
  });

  it("shows a failure in the page's language, reports it with the stage and refreshes once more", async () => {
    const shell = fakeShell({ get_app_state: () => clientState() }, { locale: "ru" });
    await runAction(shell.port, "Tunnel mode", fail("XRAY_PROXY_PROBE_FAILED"));
    const text = "Kivo не удалось проверить подключение через выбранный узел. Выберите другой узел или «Авто» и попробуйте ещё раз.";
    expect(shell.record.notices).toEqual([null, text]);
    expect(shell.record.reports).toEqual([[text, "Tunnel mode"]]);
    expect(shell.names()).toEqual(["get_app_state"]);
    expect(shell.record.busy).toEqual([true, false]);
  });

  it("files no report of its own for the connection flow", async () => {
    const shell = fakeShell({ get_app_state: () => clientState() });
    await runAction(shell.port, "Connection flow", fail("MISSING_TOKEN", "No token"));
    expect(shell.record.notices.at(-1)).toBe("MISSING_TOKEN: No token");
    expect(shell.record.reports).toEqual([]);
  });

  it("treats a failing refresh after the work as the action's failure", async () => {
    const shell = fakeShell({ get_app_state: [fail("LOCK_POISONED", "Application state is unavailable")] });
    await runAction(shell.port, "Connection settings", async () => {});
    expect(shell.names()).toEqual(["get_app_state", "get_app_state"]);
    expect(shell.record.notices.at(-1)).toBe("LOCK_POISONED: Application state is unavailable");
    expect(shell.record.reports).toEqual([["LOCK_POISONED: Application state is unavailable", "Connection settings"]]);
    expect(shell.record.busy).toEqual([true, false]);
  });

  it("re-applies once when the application action changed the rules of a split connection", async () => {
    const before = clientState({ connectionStatus: "connected", tunnelMode: "split", splitTunnelRules: [rule("a")] });
    const changed = [rule("a"), rule("b")];
    const after = { ...before, splitTunnelRules: changed };
    const shell = fakeShell(
      {
        set_app_catalog_vpn: () => changed,
        refresh_app_catalog: () => [],
        get_app_state: () => after,
        reapply_split_tunnel_policy: () => ({ status: "connected" }),
      },
      { split: true, state: before },
    );
    await toggleAppVpn(shell.port, "C:\\b.exe", true);
    expect(shell.names()).toEqual(["set_app_catalog_vpn", "refresh_app_catalog", "get_app_state", "reapply_split_tunnel_policy", "get_app_state"]);
    expect(shell.calls[0].args).toEqual({ appPath: "C:\\b.exe", enabled: true });
    expect(shell.record.stored[0]).toEqual({ ...before, splitTunnelRules: changed });
  });

  it("patches nothing in the application action without a client state", async () => {
    const shell = fakeShell({ set_app_catalog_vpn: () => [rule("a")], refresh_app_catalog: () => [], get_app_state: () => clientState() });
    await toggleAppVpn(shell.port, "C:\\a.exe", false);
    expect(shell.names()).toEqual(["set_app_catalog_vpn", "refresh_app_catalog", "get_app_state"]);
    expect(shell.record.stored).toEqual([clientState()]);
  });
});

describe("start-up load", () => {
  it("reads the state, logs readiness, flushes the queue and refreshes once more", async () => {
    const shell = fakeShell({ get_app_state: () => clientState() }, { locale: "ru" });
    await appLoad(shell.port);
    expect(shell.names()).toEqual(["get_app_state", "get_app_state"]);
    expect(shell.record.logs).toEqual(["Клиент готов"]);
    expect(shell.record.flushes).toBe(1);
    expect(shell.record.notices).toEqual([null, "Готово"]);
  });

  it("ignores a flush that fails", async () => {
    const shell = fakeShell({ get_app_state: () => clientState() });
    shell.port.flushReports = () => Promise.reject(new Error("QuotaExceededError"));
    await appLoad(shell.port);
    expect(shell.record.notices.at(-1)).toBe("Completed");
    expect(shell.record.reports).toEqual([]);
  });

  it("forces full mode on a stored split state, then finds full and sends nothing more", async () => {
    const shell = fakeShell({
      get_app_state: [() => clientState({ tunnelMode: "split" }), () => clientState({ tunnelMode: "full" })],
      set_tunnel_mode: () => clientState({ tunnelMode: "full" }),
    });
    await appLoad(shell.port);
    expect(shell.names()).toEqual(["get_app_state", "set_tunnel_mode", "get_app_state"]);
  });

  it("re-applies a connected split session when split is available", async () => {
    const state = clientState({ tunnelMode: "split", connectionStatus: "connected" });
    const shell = fakeShell({ get_app_state: () => state, reapply_split_tunnel_policy: () => ({ status: "connected" }) }, { split: true });
    await appLoad(shell.port);
    expect(shell.names()).toEqual(["get_app_state", "reapply_split_tunnel_policy", "get_app_state", "get_app_state"]);
  });
});

describe("tab loads", () => {
  it.each([
    { name: "an accepted list", answer: () => ({ ok: true, items: [{ node: { name: "a" } }] }), connections: [[{ node: { name: "a" } }]], notice: undefined },
    { name: "a refused list without reasons", answer: () => ({ ok: false, items: [] }), connections: [[]], notice: "Connection options are unavailable" },
    { name: "a refused list with an error", answer: () => ({ ok: false, error: "NO_NODES", items: [] }), connections: [[]], notice: "NO_NODES" },
    { name: "a rejected command", answer: fail("CONNECTIONS_FAILED", "offline"), connections: [], notice: "CONNECTIONS_FAILED: offline" },
  ])("connection options: $name", async ({ answer, connections, notice }) => {
    const shell = fakeShell({ list_connections: answer });
    await loadConnectionOptions(shell.port);
    expect(shell.calls).toEqual([{ name: "list_connections", args: { filter: { transport: null, node: null, includeUnhealthy: false } } }]);
    expect(shell.record.connections).toEqual(connections);
    expect(shell.record.notices).toEqual(notice === undefined ? [] : [notice]);
    expect(shell.record.reports).toEqual(notice === undefined ? [] : [[notice, "Connection options"]]);
    expect(shell.record.busy).toEqual([]);
  });

  it("app catalogue: keeps the catalogue on failure and clears the error on success", async () => {
    const shell = fakeShell({ refresh_app_catalog: [fail("CATALOG_FAILED", "no registry"), () => []] });
    await loadAppCatalog(shell.port);
    await loadAppCatalog(shell.port);
    expect(shell.record.catalogErrors).toEqual(["CATALOG_FAILED: no registry", null]);
    expect(shell.record.catalog).toEqual([[]]);
    expect(shell.record.busy).toEqual([]);
    expect(shell.record.reports).toEqual([]);
  });
});

describe("tunnel mode", () => {
  it("only sets the notice for split while split is unavailable", async () => {
    const shell = fakeShell({}, { locale: "ru" });
    await changeTunnelMode(shell.port, "split");
    expect(shell.calls).toEqual([]);
    expect(shell.record.notices).toEqual(["Раздельный туннель в разработке"]);
    expect(shell.record.busy).toEqual([]);
  });

  it("sets full mode and logs it in the page's language", async () => {
    const full = clientState();
    const shell = fakeShell({ set_tunnel_mode: () => full, get_app_state: () => full }, { locale: "ru" });
    await changeTunnelMode(shell.port, "full");
    expect(shell.calls[0]).toEqual({ name: "set_tunnel_mode", args: { tunnelMode: "full" } });
    expect(shell.record.logs).toEqual(["Выбран режим полного туннеля"]);
  });

  it("reports a failed mode change with its stage and the text in the page's language", async () => {
    const shell = fakeShell({ set_tunnel_mode: fail("PRODUCT_TUNNEL_ADMIN_REQUIRED"), get_app_state: () => clientState() }, { locale: "es" });
    await changeTunnelMode(shell.port, "full");
    const text = "Ejecuta Kivo VPN como administrador para iniciar el modo «Full tunnel».";
    expect(shell.record.reports).toEqual([[text, "Tunnel mode"]]);
    expect(shell.names()).toEqual(["set_tunnel_mode", "get_app_state"]);
  });
});
