import { describe, expect, it } from "vitest";
import { chooseAlternativeXrayNode, isSessionRefusal, runConnectFlow, type FlowOperations } from "../../src/connectFlow";
import { LONG_PROBE_TEXT } from "../../src/i18n";
import type { ClientCache, ConnectionItem } from "../../src/types";
import { clientState } from "./fakes";

type OperationName = Exclude<keyof FlowOperations, "sendProblemReport">;
/** One scripted answer: a value to resolve with, or `{ reject }` to fail with. */
type Answer = unknown;
type Script = Partial<Record<OperationName, Answer[]>>;

const ok = { ok: true };
const reject = (failure: unknown) => ({ reject: failure });
const appError = (code: string, message = "failed") => reject({ code, message });

const DEFAULTS: Record<OperationName, Answer> = {
  authenticateDevice: ok,
  validateSession: ok,
  fetchConfig: ok,
  connectTunnel: { status: "connected", message: null },
  disconnectTunnel: { status: "idle", message: "Tunnel stopped" },
  listConnections: { ok: true, items: [] },
  selectConnection: {},
};

/** Operations that answer from the script, in order, and record every call with its arguments. */
function scripted(script: Script, omit: OperationName[] = []) {
  const calls: string[] = [];
  const reports: [string, string][] = [];
  const operation =
    (name: OperationName) =>
    async (...args: unknown[]) => {
      calls.push(args.length ? `${name} ${JSON.stringify(args)}` : name);
      const queue = script[name];
      const answer = queue && queue.length ? queue.shift() : DEFAULTS[name];
      if (typeof answer === "object" && answer !== null && "reject" in answer) throw (answer as { reject: unknown }).reject;
      return answer;
    };
  const operations = Object.fromEntries(
    (Object.keys(DEFAULTS) as OperationName[]).filter((name) => !omit.includes(name)).map((name) => [name, operation(name)]),
  ) as unknown as FlowOperations;
  operations.sendProblemReport = async (message, stage) => {
    reports.push([message, stage]);
  };
  return { operations, calls, reports };
}

async function run(state: ClientCache | null, script: Script, omit: OperationName[] = []) {
  const { operations, calls, reports } = scripted(script, omit);
  const logs: string[] = [];
  let failure: unknown;
  let failed = false;
  try {
    await runConnectFlow({ state, operations, log: (line) => logs.push(line) });
  } catch (caught) {
    failed = true;
    failure = caught;
  }
  return { calls, logs, reports, failed, failure };
}

const withToken = (overrides: Partial<ClientCache> = {}) => clientState({ token: "session", ...overrides });
const xrayItem = (name: string, extra: Partial<ConnectionItem> & { score?: number; host?: string } = {}): ConnectionItem => ({
  node: { name, score: extra.score },
  transport: "XRAY",
  healthy: extra.healthy ?? true,
  endpoint: extra.host === undefined ? undefined : { host: extra.host },
});

const SEL_XRAY = { mode: "manual", transport: "XRAY" };

describe("runConnectFlow: session and configuration", () => {
  it.each([
    {
      name: "first connect without a token",
      state: clientState(),
      script: {},
      calls: ["authenticateDevice", "fetchConfig", "connectTunnel"],
      logs: ["Checking session", "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected"],
    },
    {
      name: "no client state at all",
      state: null,
      script: {},
      calls: ["authenticateDevice", "fetchConfig", "connectTunnel"],
      logs: ["Checking session", "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected"],
    },
    {
      name: "a token with an accepted session",
      state: withToken(),
      script: {},
      calls: ["validateSession", "fetchConfig", "connectTunnel"],
      logs: ["Checking session", "Fetching VPN config", "Starting tunnel", "Connected"],
    },
    {
      name: "an empty token counts as none",
      state: withToken({ token: "" }),
      script: {},
      calls: ["authenticateDevice", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a manual transport that differs from the configuration's",
      state: withToken({ selectedTransport: { mode: "manual", transport: "TUIC" }, vpnConfigTransport: "XRAY" }),
      script: {},
      calls: ["authenticateDevice", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a manual transport with no configuration transport",
      state: withToken({ selectedTransport: { mode: "manual", transport: "XRAY" }, vpnConfigTransport: null }),
      script: {},
      calls: ["authenticateDevice", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a manual transport equal to the configuration's",
      state: withToken({ selectedTransport: { mode: "manual", transport: "TUIC" }, vpnConfigTransport: "TUIC" }),
      script: {},
      calls: ["validateSession", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a session refused as used (error only)",
      state: withToken(),
      script: { validateSession: [{ ok: false, reason: null, error: "TOKEN_USED" }] },
      calls: ["validateSession", "authenticateDevice", "fetchConfig", "connectTunnel"],
      logs: ["Checking session", "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected"],
    },
    {
      name: "a session refused as revoked after a prefix",
      state: withToken(),
      script: { validateSession: [{ ok: false, reason: "DEVICE_CLIENT_REVOKED" }] },
      calls: ["validateSession", "authenticateDevice", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a configuration refused as expired, fetched again after authenticating",
      state: withToken(),
      script: { fetchConfig: [{ ok: false, reason: "TOKEN_EXPIRED" }] },
      calls: ["validateSession", "fetchConfig", "authenticateDevice", "fetchConfig", "connectTunnel"],
      logs: ["Checking session", "Fetching VPN config", "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected"],
    },
    {
      name: "a connecting snapshot runs the connect branch",
      state: withToken({ connectionStatus: "connecting" }),
      script: {},
      calls: ["validateSession", "fetchConfig", "connectTunnel"],
    },
  ])("$name", async ({ state, script, calls, logs }) => {
    const result = await run(state, script as Script);
    expect(result.failed).toBe(false);
    expect(result.calls).toEqual(calls);
    if (logs) expect(result.logs).toEqual(logs);
    expect(result.reports).toEqual([]);
  });

  it.each([
    {
      name: "a session refusal that is not one of the set",
      state: withToken(),
      script: { validateSession: [{ ok: false, reason: "DEVICE_BLOCKED" }] },
      calls: ["validateSession"],
      message: "DEVICE_BLOCKED",
    },
    {
      name: "a refused session with neither reason nor error",
      state: withToken(),
      script: { validateSession: [{ ok: false }] },
      calls: ["validateSession"],
      message: "Session validation failed",
    },
    {
      name: "a refused authentication",
      state: clientState(),
      script: { authenticateDevice: [{ ok: false, reason: null, error: null }] },
      calls: ["authenticateDevice"],
      message: "Device authentication failed",
    },
    {
      name: "a refused configuration",
      state: clientState(),
      script: { fetchConfig: [{ ok: false, error: "NO_SUBSCRIPTION" }] },
      calls: ["authenticateDevice", "fetchConfig"],
      message: "NO_SUBSCRIPTION",
    },
    {
      name: "a refused configuration without a reason",
      state: clientState(),
      script: { fetchConfig: [{ ok: false }] },
      calls: ["authenticateDevice", "fetchConfig"],
      message: "Config fetch failed",
    },
    {
      name: "a second configuration refused after a session refusal",
      state: withToken(),
      script: { fetchConfig: [{ ok: false, reason: "TOKEN_EXPIRED" }, { ok: false }] },
      calls: ["validateSession", "fetchConfig", "authenticateDevice", "fetchConfig"],
      message: "Config refresh failed",
    },
    {
      name: "an empty reason is present and wins over the error",
      state: clientState(),
      script: { fetchConfig: [{ ok: false, reason: "", error: "HIDDEN" }] },
      calls: ["authenticateDevice", "fetchConfig"],
      message: "",
    },
  ])("fails on $name", async ({ state, script, calls, message }) => {
    const result = await run(state, script as Script);
    expect(result.failed).toBe(true);
    expect(result.failure).toBeInstanceOf(Error);
    expect((result.failure as Error).message).toBe(message);
    expect(result.calls).toEqual(calls);
    expect(result.logs.at(-1)).toBe(`Connection failed: ${message}`);
    expect(result.reports).toEqual([[message, "connect"]]);
  });

  it("ends with a rejected command's error object unchanged", async () => {
    const failure = { code: "MISSING_TOKEN", message: "No session token" };
    const result = await run(withToken(), { validateSession: [reject(failure)] });
    expect(result.failure).toBe(failure);
    expect(result.logs).toEqual(["Checking session", "Connection failed: MISSING_TOKEN: No session token"]);
    expect(result.reports).toEqual([["MISSING_TOKEN: No session token", "connect"]]);
  });

  it("keeps its outcome when the report cannot be filed", async () => {
    const { operations } = scripted({ connectTunnel: [appError("TUNNEL_FAILED")] }, ["selectConnection"]);
    operations.sendProblemReport = () => Promise.reject(new Error("storage full"));
    await expect(runConnectFlow({ state: clientState(), operations })).rejects.toEqual({ code: "TUNNEL_FAILED", message: "failed" });
  });
});

describe("runConnectFlow: disconnect", () => {
  it("disconnects a connected tunnel without any session command", async () => {
    const result = await run(withToken({ connectionStatus: "connected" }), {});
    expect(result.calls).toEqual(["disconnectTunnel"]);
    expect(result.logs).toEqual(["Disconnecting", "Disconnected"]);
  });

  it("fails at once when the disconnect fails, with no closing line and no report", async () => {
    const result = await run(clientState({ connectionStatus: "connected" }), { disconnectTunnel: [appError("LOCK_POISONED")] });
    expect(result.failure).toEqual({ code: "LOCK_POISONED", message: "failed" });
    expect(result.logs).toEqual(["Disconnecting"]);
    expect(result.reports).toEqual([]);
  });
});

describe("runConnectFlow: retries", () => {
  const refetch = ["authenticateDevice", "fetchConfig", "connectTunnel"];

  it.each([
    {
      name: "(a) a service error with an automatic transport retries with manual XRAY and the same node",
      state: withToken({ vpnConfigTransport: "TUIC", selectedNode: { mode: "manual", nodeName: "fra-1" } }),
      script: { connectTunnel: [appError("PRODUCT_TUNNEL_SERVICE_ERROR")] },
      calls: [
        "validateSession", "fetchConfig", "connectTunnel",
        `selectConnection ${JSON.stringify([SEL_XRAY, { mode: "manual", nodeName: "fra-1" }])}`,
        ...refetch,
      ],
      logs: [
        "Checking session", "Fetching VPN config", "Starting tunnel", "Selected transport failed, retrying with XRAY",
        "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected",
      ],
    },
    {
      name: "(a) without a state sends the automatic node",
      state: null,
      script: { connectTunnel: [appError("TUNNEL_BACKEND_UNAVAILABLE")] },
      calls: [
        "authenticateDevice", "fetchConfig", "connectTunnel",
        `selectConnection ${JSON.stringify([SEL_XRAY, { mode: "auto", nodeName: null }])}`,
        ...refetch,
      ],
    },
    {
      name: "(a) on a first connect takes the probe failure too",
      state: clientState(),
      script: { connectTunnel: [appError("XRAY_PROXY_PROBE_FAILED")] },
      calls: [
        "authenticateDevice", "fetchConfig", "connectTunnel",
        `selectConnection ${JSON.stringify([SEL_XRAY, { mode: "auto", nodeName: null }])}`,
        ...refetch,
      ],
    },
    {
      name: "(b) a probe failure on manual XRAY with an automatic node picks the best other node",
      state: withToken({
        selectedTransport: { mode: "manual", transport: "XRAY" },
        vpnConfigTransport: "XRAY",
        selectedNode: { mode: "auto", nodeName: "ams-1" },
        vpnConfig: { server: { host: "10.0.0.1" } },
      }),
      script: {
        connectTunnel: [appError("XRAY_PROXY_PROBE_FAILED")],
        listConnections: [
          {
            ok: true,
            items: [
              xrayItem("ams-1", { score: 50 }),
              xrayItem("fra-1", { score: 5 }),
              xrayItem("sick", { score: 90, healthy: false }),
              xrayItem("same-server", { score: 80, host: "10.0.0.1" }),
              { ...xrayItem("tuic", { score: 99 }), transport: "TUIC" },
              xrayItem("nul"),
              xrayItem("waw-1", { score: 7, host: "10.0.0.2" }),
              xrayItem("waw-2", { score: 7 }),
            ],
          },
        ],
      },
      calls: [
        "validateSession", "fetchConfig", "connectTunnel", "listConnections",
        `selectConnection ${JSON.stringify([SEL_XRAY, { mode: "manual", nodeName: "waw-1" }])}`,
        ...refetch,
      ],
      logs: [
        "Checking session", "Fetching VPN config", "Starting tunnel", "XRAY node failed, retrying waw-1",
        "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected",
      ],
    },
    {
      name: "(c) a lost configuration is fetched again once",
      state: withToken({ selectedTransport: { mode: "manual", transport: "TUIC" }, vpnConfigTransport: "TUIC" }),
      script: { connectTunnel: [appError("MISSING_CONFIG")] },
      calls: ["validateSession", "fetchConfig", "connectTunnel", ...refetch],
      logs: [
        "Checking session", "Fetching VPN config", "Starting tunnel",
        "Authenticating device", "Fetching VPN config", "Starting tunnel", "Connected",
      ],
    },
    {
      name: "(c) follows (b) when no other XRAY node is healthy",
      state: withToken({ vpnConfigTransport: "XRAY" }),
      script: {
        connectTunnel: [appError("XRAY_PROXY_PROBE_FAILED")],
        listConnections: [{ ok: true, items: [xrayItem("a", { healthy: false })] }],
      },
      failure: { code: "XRAY_PROXY_PROBE_FAILED", message: "failed" },
      calls: ["validateSession", "fetchConfig", "connectTunnel", "listConnections"],
    },
    {
      name: "a second lost configuration ends the flow",
      state: withToken({ vpnConfigTransport: "XRAY" }),
      script: { connectTunnel: [appError("MISSING_TRANSPORT"), appError("MISSING_CONFIG")] },
      failure: { code: "MISSING_CONFIG", message: "failed" },
      calls: ["validateSession", "fetchConfig", "connectTunnel", ...refetch],
    },
    {
      name: "the retry's failure of another rule is not retried again",
      state: withToken({ vpnConfigTransport: "TUIC" }),
      script: { connectTunnel: [appError("PRODUCT_TUNNEL_SERVICE_ERROR"), appError("MISSING_CONFIG")] },
      failure: { code: "MISSING_CONFIG", message: "failed" },
      calls: [
        "validateSession", "fetchConfig", "connectTunnel",
        `selectConnection ${JSON.stringify([SEL_XRAY, { mode: "auto", nodeName: null }])}`,
        ...refetch,
      ],
    },
    {
      name: "a refused configuration inside a retry",
      state: withToken({ vpnConfigTransport: "XRAY" }),
      script: { connectTunnel: [appError("MISSING_CONFIG")], fetchConfig: [ok, { ok: false }] },
      failure: new Error("Config refresh failed"),
      calls: ["validateSession", "fetchConfig", "connectTunnel", "authenticateDevice", "fetchConfig"],
    },
    {
      name: "a service error on a manual transport is not retried",
      state: withToken({ selectedTransport: { mode: "manual", transport: "TUIC" }, vpnConfigTransport: "TUIC" }),
      script: { connectTunnel: [appError("PRODUCT_TUNNEL_SERVICE_ERROR")] },
      failure: { code: "PRODUCT_TUNNEL_SERVICE_ERROR", message: "failed" },
      calls: ["validateSession", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a bridge text matches no rule",
      state: withToken({ vpnConfigTransport: "XRAY" }),
      script: { connectTunnel: [reject("MISSING_CONFIG")] },
      failure: "MISSING_CONFIG",
      calls: ["validateSession", "fetchConfig", "connectTunnel"],
    },
    {
      name: "a failing connection list in rule (b) becomes the failure",
      state: withToken({ vpnConfigTransport: "XRAY" }),
      script: { connectTunnel: [appError("XRAY_PROXY_PROBE_FAILED")], listConnections: [appError("CONNECTIONS_FAILED")] },
      failure: { code: "CONNECTIONS_FAILED", message: "failed" },
      calls: ["validateSession", "fetchConfig", "connectTunnel", "listConnections"],
    },
  ])("$name", async ({ state, script, calls, logs, failure }) => {
    const result = await run(state, script as Script);
    expect(result.calls).toEqual(calls);
    if (logs) expect(result.logs).toEqual(logs);
    if (failure === undefined) expect(result.failed).toBe(false);
    else expect(result.failure).toEqual(failure);
  });

  it("skips the rules whose operations are absent", async () => {
    const result = await run(clientState({ vpnConfigTransport: "XRAY" }), { connectTunnel: [appError("TUNNEL_BACKEND_UNAVAILABLE")] }, [
      "selectConnection",
      "listConnections",
    ]);
    expect(result.failure).toEqual({ code: "TUNNEL_BACKEND_UNAVAILABLE", message: "failed" });
  });

  it("logs and reports the long English probe text", async () => {
    const result = await run(withToken({ selectedTransport: { mode: "manual", transport: "XRAY" }, vpnConfigTransport: "XRAY" }), {
      connectTunnel: [appError("XRAY_PROXY_PROBE_FAILED")],
      listConnections: [{ ok: false }],
    });
    expect(result.logs.at(-1)).toBe(`Connection failed: ${LONG_PROBE_TEXT}`);
    expect(result.reports).toEqual([[LONG_PROBE_TEXT, "connect"]]);
  });
});

describe("alternative XRAY node", () => {
  it.each([
    [[xrayItem("a", { score: 5 }), xrayItem("b"), xrayItem("c", { score: 7 })], "c"],
    [[xrayItem("a", { score: 3 }), xrayItem("b", { score: 3 })], "a"],
    [[xrayItem("", { score: 3 })], undefined],
    [[], undefined],
  ])("from %j picks %s", (items, expected) => {
    expect(chooseAlternativeXrayNode(clientState(), items)).toBe(expected);
  });

  it("ignores a server host that is not a text", () => {
    const state = clientState({ vpnConfig: { server: { host: 7 } } });
    expect(chooseAlternativeXrayNode(state, [xrayItem("a", { host: "7" })])).toBe("a");
  });
});

describe("isSessionRefusal", () => {
  it.each([
    ["INVALID_TOKEN", true],
    ["TOKEN_EXPIRED", true],
    ["TOKEN_USED", true],
    ["CLIENT_REVOKED", true],
    ["X_CLIENT_REVOKED", true],
    ["token_expired", false],
    ["TOKEN_EXPIRED ", false],
    ["", false],
    [null, false],
  ])("%j is %s", (reason, expected) => {
    expect(isSessionRefusal(reason)).toBe(expected);
  });
});
