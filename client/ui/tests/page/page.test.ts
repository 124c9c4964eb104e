import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { clientState, deferred } from "../unit/fakes";
import {
  DIST_DIR,
  Rejection,
  SPLIT_DIST_DIR,
  launchChromium,
  screenshot,
  scriptBridge,
  serveDist,
  watchPolicy,
  type Call,
  type Handler,
} from "./harness";
import type { ClientCache } from "../../src/types";

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let splitServer: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  server = await serveDist();
  splitServer = await serveDist(SPLIT_DIST_DIR);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await splitServer?.close();
});

interface OpenOptions {
  handlers?: Record<string, Handler>;
  storage?: Record<string, string>;
  locale?: string;
  width?: number;
  split?: boolean;
}

const idle = clientState();
const appError = (code: string, message: string) => new Rejection({ code, message });

/**
 * Opens the built page with a scripted bridge; every command not scripted answers the idle state.
 * The page's clock stands still (see `scriptBridge`): no poll runs unless the test moves time.
 */
async function openPage({ handlers = {}, storage = {}, locale = "en-US", width = 1180, split = false }: OpenOptions = {}) {
  const context = await browser.newContext({ locale, viewport: { width, height: 760 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  const violations = await watchPolicy(page);
  const calls = await scriptBridge(page, {
    claim_pending_partner_attribution: () => false,
    get_app_state: () => idle,
    "plugin:updater|check": () => null,
    ...handlers,
  });
  await page.addInitScript((items: Record<string, string>) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
  }, storage);
  await page.goto(split ? splitServer.url : server.url);
  return { page, calls, errors, violations, close: () => context.close() };
}

const names = (calls: Call[]) => calls.map((call) => call.name);
const logLines = (page: Page) => page.locator(".log-panel li").allTextContents();

async function waitForCalls(calls: Call[], name: string, count: number) {
  await expect.poll(() => calls.filter((call) => call.name === name).length).toBe(count);
}

describe("the built page", () => {
  it("is one document with a module script and a style sheet by fixed names, and no inline code", () => {
    const html = readFileSync(join(DIST_DIR, "index.html"), "utf8");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toContain('<script type="module" crossorigin src="/assets/index-CQxf95v6.js"></script>');
    expect(html).toContain('<link rel="stylesheet" crossorigin href="/assets/index-AVbhpsKI.css">');
    expect(html).toContain('<div id="root"></div>');
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|style=/);
    expect(statSync(join(DIST_DIR, "assets/index-CQxf95v6.js")).size).toBeLessThan(191_321);
  });
});

describe("start-up", () => {
  it("claims, loads, checks for an update, flushes the stored reports and refreshes, in that order", async () => {
    const stored = [{ id: "1-a", stage: "connect", message: "earlier failure", createdAt: "2025-05-01T00:00:00.000Z" }];
    const { page, calls, errors, violations, close } = await openPage({
      handlers: { send_problem_report: () => ({ ok: true }) },
      storage: { "kivovpn.diagnosticReports": JSON.stringify(stored) },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    expect(names(calls)).toEqual([
      "claim_pending_partner_attribution",
      "get_app_state",
      "plugin:updater|check",
      "send_problem_report",
      "get_app_state",
    ]);
    expect(calls[3].args).toEqual({
      input: {
        platform: "windows",
        appVersion: "0.1.0",
        transport: null,
        node: null,
        stage: "connect",
        message: "earlier failure",
        diagnostics: { os: "windows", source: "manual-report" },
      },
    });
    expect(await page.evaluate(() => localStorage.getItem("kivovpn.diagnosticReports"))).toBeNull();
    expect(await logLines(page)).toEqual(["Client ready"]);
    expect(await page.locator("h1").textContent()).toBe("Idle");
    expect(await page.locator(".status-grid strong").allTextContents()).toEqual(["Idle", "Auto", "Auto", "Full tunnel", "Missing"]);
    expect(await page.locator(".connect-button").isEnabled()).toBe(true);
    expect(await page.locator(".mode-picker button").nth(1).isDisabled()).toBe(true);
    expect(await page.locator(".mode-unavailable").textContent()).toBe("Split tunnel is under development");
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["en", "ltr"]);
    await screenshot(page, "home-idle");
    expect(errors).toEqual([]);
    // Served with the program's policy, the page needs nothing it refuses.
    expect(violations).toEqual([]);
    await close();
  });

  it("installs a pending update with the progress channel, then restarts", async () => {
    const { calls, close } = await openPage({
      handlers: {
        "plugin:updater|check": () => ({ rid: 3, version: "0.2.0", currentVersion: "0.1.2" }),
        "plugin:updater|download_and_install": () => null,
      },
    });
    await waitForCalls(calls, "plugin:process|restart", 1);
    expect(calls.find((call) => call.name === "plugin:updater|download_and_install")?.args).toEqual({
      onEvent: "progress-channel",
      rid: 3,
    });
    await close();
  });
});

describe("connect", () => {
  it("goes from idle to connected with the log lines", async () => {
    let state: ClientCache = idle;
    const { page, calls, close } = await openPage({
      handlers: {
        get_app_state: () => state,
        authenticate_device: () => ({ ok: true, token: "t" }),
        fetch_config: () => ({ ok: true, transport: "XRAY" }),
        connect_tunnel: () => {
          state = clientState({ connectionStatus: "connected", connectedTransport: "HYSTERIA2", connectedNode: "Frankfurt", vpnConfig: {}, token: "t" });
          return { status: "connected", message: null };
        },
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    calls.length = 0;
    await page.locator(".connect-button").click();
    await expect.poll(() => page.locator(".connect-button").textContent()).toBe("Disconnect");
    expect(names(calls)).toEqual(["authenticate_device", "fetch_config", "connect_tunnel", "get_app_state"]);
    expect(await logLines(page)).toEqual([
      "Client ready",
      "Checking session",
      "Authenticating device",
      "Fetching VPN config",
      "Starting tunnel",
      "Connected",
    ]);
    expect(await page.locator(".status-grid strong").allTextContents()).toEqual([
      "Connected",
      "Hysteria2",
      "Frankfurt",
      "Full tunnel",
      "Cached",
    ]);
    expect(await page.locator(".mode-picker button").first().isDisabled()).toBe(true);
    await page.locator(".log-head .icon-action").click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(
      "Client ready\nChecking session\nAuthenticating device\nFetching VPN config\nStarting tunnel\nConnected",
    );
    await screenshot(page, "home-connected");
    await close();
  });

  it("shows a failure as the notice and queues it as a report when it cannot be sent", async () => {
    const failed = clientState({ connectionStatus: "error", lastError: "Full tunnel needs administrator rights", token: "t" });
    let state: ClientCache = idle;
    const { page, calls, close } = await openPage({
      handlers: {
        get_app_state: () => state,
        authenticate_device: () => ({ ok: true }),
        fetch_config: () => ({ ok: true }),
        connect_tunnel: () => {
          state = failed;
          return appError("PRODUCT_TUNNEL_ADMIN_REQUIRED", "ADMIN_REQUIRED: elevation needed");
        },
        send_problem_report: () => appError("PROBLEM_REPORT_FAILED", "back end unreachable"),
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    await page.locator(".connect-button").click();
    const text = "Run Kivo VPN as administrator to start Full tunnel mode.";
    await expect.poll(() => page.locator(".notice").textContent()).toBe(text);
    expect((await logLines(page)).at(-1)).toBe(`Connection failed: ${text}`);
    expect(calls.filter((call) => call.name === "send_problem_report").map((call) => call.args.input)).toEqual([
      expect.objectContaining({ stage: "connect", message: text }),
    ]);
    const queue = JSON.parse((await page.evaluate(() => localStorage.getItem("kivovpn.diagnosticReports"))) ?? "[]");
    expect(queue).toEqual([{ id: expect.stringMatching(/^\d+-[0-9a-z]+$/), stage: "connect", message: text, createdAt: expect.any(String) }]);
    expect(await page.locator(".error-text").textContent()).toBe("Full tunnel needs administrator rights");
    expect(await page.locator("h1").textContent()).toBe("Error");
    await screenshot(page, "home-failed");
    await close();
  });
});

const connections = {
  ok: true,
  items: [
    { node: { name: "fra-1", displayName: "Frankfurt", city: "Frankfurt", countryCode: "DE" }, transport: "XRAY", healthy: true, latencyMs: 35 },
    { node: { name: "ams-1", displayName: "Amsterdam", countryCode: "NL" }, transport: "HYSTERIA2", healthy: true, latencyMs: 0 },
    { node: { name: "fra-1", displayName: "Frankfurt 2", city: null }, transport: "TUIC", healthy: true },
  ],
};

describe("tabs", () => {
  it("load their data when opened and drive their actions", async () => {
    const selected = clientState({ selectedTransport: { mode: "manual", transport: "HYSTERIA2" }, selectedNode: { mode: "manual", nodeName: "ams-1" } });
    let state: ClientCache = clientState({ deviceId: "fbff3e3f-0000-4000-8000-00000000ffff", subscription: "premium", subscriptionEndsAt: "2031-02-03T10:00:00Z" });
    const { page, calls, violations, close } = await openPage({
      handlers: {
        get_app_state: () => state,
        list_connections: () => connections,
        select_connection: () => {
          state = { ...state, selectedTransport: selected.selectedTransport, selectedNode: selected.selectedNode };
          return state;
        },
        refresh_app_catalog: () => [{ appPath: "C:\\a.exe", appName: "Browser", isRunning: true, vpnEnabled: true }],
        list_telegram_proxies: () => ({
          ok: true,
          items: [
            { node: { name: "p", displayName: "Proxy Helsinki", countryCode: "FI", city: "Helsinki" }, server: "203.0.113.5", port: 443, link: "tg://proxy?server=203.0.113.5&port=443&secret=x" },
          ],
        }),
        "plugin:opener|open_url": (args) =>
          String(args.url).startsWith("tg:") ? new Rejection("Not allowed to open url") : null,
        redeem_subscription_code: () => ({ ok: true }),
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    const nav = page.locator("nav button");

    calls.length = 0;
    await nav.nth(1).click();
    await expect.poll(() => page.locator(".connection-row").count()).toBe(3);
    expect(calls[0]).toEqual({ name: "list_connections", args: { filter: { transport: null, node: null, includeUnhealthy: false } } });
    expect(await page.locator(".segmented button").allTextContents()).toEqual(["Auto", "WG", "XRAY", "TUIC", "Hysteria2"]);
    expect(await page.locator(".segmented button:disabled").allTextContents()).toEqual(["WG"]);
    expect(await page.locator("select option").allTextContents()).toEqual(["Auto", "Frankfurt 2", "Amsterdam"]);
    expect(await page.locator(".connection-row").nth(0).locator("span, strong, em").allTextContents()).toEqual(["Frankfurt", "Frankfurt", "XRAY", "35 ms"]);
    expect(await page.locator(".connection-row").nth(1).locator("span, strong, em").allTextContents()).toEqual(["Amsterdam", "NL", "Hysteria2", "No latency data"]);
    expect(await page.locator(".connection-row").nth(2).locator("span, strong, em").allTextContents()).toEqual(["Frankfurt 2", "Location", "TUIC", "No latency data"]);
    await page.locator(".connection-row").nth(1).click();
    await expect.poll(() => page.locator(".segmented .selected").textContent()).toBe("Hysteria2");
    expect(calls.find((call) => call.name === "select_connection")?.args).toEqual({
      selectedTransport: { mode: "manual", transport: "HYSTERIA2" },
      selectedNode: { mode: "manual", nodeName: "ams-1" },
    });
    expect(await page.locator("select").inputValue()).toBe("ams-1");
    await screenshot(page, "connection");

    calls.length = 0;
    await nav.nth(2).click();
    await waitForCalls(calls, "refresh_app_catalog", 1);
    expect(await page.locator(".workspace h2").allTextContents()).toEqual(["Apps"]);
    expect(await page.locator(".section-head p").textContent()).toBe(
      "Split tunnel is under development App routing will be available in a future update.",
    );
    expect(await page.locator("input[role=switch]").count()).toBe(0);
    await screenshot(page, "apps");

    calls.length = 0;
    await nav.nth(3).click();
    expect(names(calls)).toEqual([]);
    expect(await page.locator(".subscription-status").getAttribute("class")).toBe("subscription-status active");
    expect(await page.locator(".subscription-status strong").textContent()).toBe("Premium");
    expect(await page.locator(".subscription-status span").nth(1).textContent()).toMatch(/^Valid until .*2031/);
    await page.locator(".telegram-action").click();
    await waitForCalls(calls, "plugin:opener|open_url", 2);
    expect(calls.map((call) => call.args.url)).toEqual([
      "tg://resolve?domain=KivoConnectBot&start=renew_-_8-PwAAQACAAAAAAAD__w",
      "https://t.me/KivoConnectBot?start=renew_-_8-PwAAQACAAAAAAAD__w",
    ]);
    const proxies = page.locator(".telegram-actions .secondary-action").nth(1);
    expect(await proxies.textContent()).toBe("MTProto proxies ▼");
    await proxies.click();
    await expect.poll(() => page.locator(".telegram-proxy-row").count()).toBe(1);
    expect(await proxies.getAttribute("aria-expanded")).toBe("true");
    expect(await page.locator(".telegram-proxy-row span").textContent()).toBe("Proxy Helsinki · 203.0.113.5:443");
    const code = page.locator(".add-rule input");
    await code.fill("   ");
    await page.locator(".add-rule button").click();
    expect(await code.inputValue()).toBe("   ");
    await code.fill("  kivo-1234 ");
    await page.locator(".add-rule button").click();
    expect(await code.inputValue()).toBe("");
    await waitForCalls(calls, "redeem_subscription_code", 1);
    expect(calls.find((call) => call.name === "redeem_subscription_code")?.args).toEqual({ code: "  kivo-1234 " });
    await screenshot(page, "subscription");

    await nav.nth(0).click();
    expect((await logLines(page)).at(-1)).toBe("Connection settings updated");

    await nav.nth(4).click();
    expect(await page.locator(".settings-hint p").allTextContents()).toEqual([
      "Uses the language selected in Windows.",
      "Current language: English",
    ]);
    expect(await page.locator("select").inputValue()).toBe("auto");
    await screenshot(page, "settings");
    expect(violations).toEqual([]);
    await close();
  });

  it("keeps the connection list when the list call is rejected, and reports it", async () => {
    let answer: unknown = connections;
    const { page, calls, close } = await openPage({
      handlers: {
        list_connections: () => answer,
        send_problem_report: () => ({ ok: true }),
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    const nav = page.locator("nav button");
    await nav.nth(1).click();
    await expect.poll(() => page.locator(".connection-row").count()).toBe(3);
    answer = appError("CONNECTIONS_FAILED", "offline");
    await nav.nth(0).click();
    await nav.nth(1).click();
    await expect.poll(() => page.locator(".notice").textContent()).toBe("CONNECTIONS_FAILED: offline");
    expect(await page.locator(".connection-row").count()).toBe(3);
    await waitForCalls(calls, "send_problem_report", 1);
    expect(calls.find((call) => call.name === "send_problem_report")?.args.input).toMatchObject({
      stage: "Connection options",
      message: "CONNECTIONS_FAILED: offline",
    });
    await close();
  });
});

describe("connection lock", () => {
  const pickers = (page: Page) => page.locator(".segmented button, .field-row select, .connection-row");
  const disabledFlags = (page: Page) => pickers(page).evaluateAll((nodes) => nodes.map((node) => (node as HTMLButtonElement).disabled));

  it("locks the transport and node pickers while the state says connecting, leaves Full tunnel enabled, and follows the state alone", async () => {
    let state: ClientCache = clientState({ connectionStatus: "connecting", token: "t", vpnConfig: {}, vpnConfigTransport: "XRAY" });
    const connect = deferred();
    const { page, calls, close } = await openPage({
      handlers: {
        get_app_state: () => state,
        list_connections: () => connections,
        authenticate_device: () => ({ ok: true }),
        validate_session: () => ({ ok: true }),
        fetch_config: () => ({ ok: true }),
        connect_tunnel: () => connect.promise.then(() => ({ status: "connected" })),
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    const nav = page.locator("nav button");
    const fullTunnel = page.locator(".mode-picker button").first();
    expect(await page.locator("h1").textContent()).toBe("Connecting");
    expect(await fullTunnel.isEnabled()).toBe(true);
    expect(await page.locator(".connect-button").textContent()).toBe("Connect");
    expect(await page.locator(".connect-button").isEnabled()).toBe(true);

    await nav.nth(1).click();
    await expect.poll(() => page.locator(".connection-row").count()).toBe(3);
    // Auto, WG, XRAY, TUIC, Hysteria2, the node list and three rows: all locked.
    expect(await disabledFlags(page)).toEqual(Array(9).fill(true));
    await screenshot(page, "connection-locked");

    // The next poll brings the state of a connect that ended; the lock goes with it.
    state = clientState({ connectionStatus: "error", lastError: "failed", token: "t" });
    await page.clock.runFor(3000);
    await expect.poll(() => page.locator("h1").textContent()).toBe("Error");
    expect(await disabledFlags(page)).toEqual([false, true, false, false, false, false, false, false, false]);

    // A running action locks nothing here while the state it last received is not connecting.
    await nav.nth(0).click();
    await page.locator(".connect-button").click();
    await waitForCalls(calls, "connect_tunnel", 1);
    expect(await fullTunnel.isDisabled()).toBe(true);
    await nav.nth(1).click();
    await expect.poll(() => page.locator(".connection-row").count()).toBe(3);
    expect(await disabledFlags(page)).toEqual([false, true, false, false, false, false, false, false, false]);
    connect.resolve(undefined);
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    await close();
  });
});

describe("status cells", () => {
  it.each([
    // [client state, transport cell, node cell] with the page in Russian, where Auto reads "Авто".
    [{ selectedTransport: { mode: "manual", transport: "HYSTERIA2" }, selectedNode: { mode: "manual", nodeName: "ams-1" } }, "HYSTERIA2", "ams-1"],
    [{ selectedTransport: { mode: "manual", transport: "HYSTERIA2" }, connectionStatus: "connected", connectedTransport: "HYSTERIA2", connectedNode: "" }, "Hysteria2", ""],
    [{ selectedTransport: { mode: "manual", transport: null }, selectedNode: { mode: "manual", nodeName: null } }, "Auto", "Auto"],
    [{ selectedTransport: { mode: "auto", transport: "TUIC" }, selectedNode: { mode: "auto", nodeName: "fra-1" } }, "Авто", "Авто"],
  ] as [Partial<ClientCache>, string, string][])("show %j as %s and %s", async (overrides, transport, node) => {
    const { page, close } = await openPage({
      storage: { "kivo-vpn.language": "ru" },
      handlers: { get_app_state: () => clientState(overrides) },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Готово");
    const cells = await page.locator(".status-grid strong").allTextContents();
    expect(cells.slice(1, 3)).toEqual([transport, node]);
    await close();
  });

  it("marks a manual Hysteria2 choice in the transport picker", async () => {
    const { page, close } = await openPage({
      handlers: {
        get_app_state: () => clientState({ selectedTransport: { mode: "manual", transport: "HYSTERIA2" } }),
        list_connections: () => connections,
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    await page.locator("nav button").nth(1).click();
    await expect.poll(() => page.locator(".connection-row").count()).toBe(3);
    expect(await page.locator(".segmented .selected").allTextContents()).toEqual(["Hysteria2"]);
    await close();
  });
});

describe("MTProto proxies", () => {
  it("loads the list afresh at every opening and shows only that opening's answer", async () => {
    const proxy = (displayName: string) => ({
      node: { name: displayName, displayName, countryCode: "FI", city: "Helsinki" },
      server: "203.0.113.5",
      port: 443,
      link: "tg://proxy?server=203.0.113.5&port=443&secret=x",
    });
    let answer: () => unknown = () => appError("TELEGRAM_PROXY_REQUEST_FAILED", "offline");
    const { page, calls, close } = await openPage({ handlers: { list_telegram_proxies: () => answer() } });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    await page.locator("nav button").nth(3).click();
    const toggle = page.locator(".telegram-actions .secondary-action").nth(1);
    const area = page.locator(".telegram-proxies");

    await toggle.click();
    await expect.poll(() => area.textContent()).toBe("Proxy list is unavailable. Collapse and open again to retry.");
    await toggle.click();
    expect(await area.count()).toBe(0);

    const second = deferred();
    answer = () => second.promise;
    await toggle.click();
    expect(await area.textContent()).toBe("Loading proxies…");
    second.resolve({ ok: true, items: [proxy("Proxy Helsinki")] });
    await expect.poll(() => page.locator(".telegram-proxy-row span").allTextContents()).toEqual(["Proxy Helsinki · 203.0.113.5:443"]);

    // An answer that comes after its area was closed and opened again is not shown.
    await toggle.click();
    await page.evaluate(() => {
      // Counts the page's settled bridge calls, so the test knows when the late answer is in.
      const host = window as unknown as { kivoBridge: { invoke(...args: unknown[]): Promise<unknown> }; settled: number };
      const invoke = host.kivoBridge.invoke;
      host.settled = 0;
      host.kivoBridge.invoke = (...args) => invoke(...args).finally(() => host.settled++);
    });
    const late = deferred();
    answer = () => late.promise;
    await toggle.click();
    await toggle.click();
    answer = () => ({ ok: true, items: [] });
    await toggle.click();
    await expect.poll(() => area.textContent()).toBe("No MTProto proxies are currently available.");
    late.resolve({ ok: true, items: [proxy("Proxy Late")] });
    await expect.poll(() => page.evaluate(() => (window as unknown as { settled: number }).settled)).toBe(2);
    // One task of the page's own after that answer (a message, which the clock does not hold).
    await page.evaluate(
      () =>
        new Promise((done) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => done(null);
          channel.port2.postMessage(null);
        }),
    );
    expect(await area.textContent()).toBe("No MTProto proxies are currently available.");
    expect(calls.filter((call) => call.name === "list_telegram_proxies")).toHaveLength(4);
    await close();
  });
});

describe("split tunnel available", () => {
  const catalog = [
    { appPath: "C:\\Apps\\browser.exe", appName: "Browser", isRunning: true, vpnEnabled: true },
    { appPath: "C:\\Apps\\chat.exe", appName: "Team Chat", isRunning: true, vpnEnabled: false },
    { appPath: "C:\\Apps\\editor.exe", appName: "Photo Editor", isRunning: false, vpnEnabled: false },
  ];

  it("lists the applications, searches them and switches one, re-applying the split policy once", async () => {
    let state = clientState({ connectionStatus: "connected", tunnelMode: "split", splitTunnelRules: [] });
    const rules = [{ id: "r1", appPath: "C:\\Apps\\chat.exe", appName: "Team Chat", mode: "throughVpn" as const, enabled: true }];
    const { page, calls, close } = await openPage({
      split: true,
      handlers: {
        get_app_state: () => state,
        reapply_split_tunnel_policy: () => ({ status: "connected", message: null }),
        refresh_app_catalog: () => catalog,
        set_app_catalog_vpn: () => {
          state = { ...state, splitTunnelRules: rules };
          return rules;
        },
      },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    expect(await page.locator(".mode-picker button").nth(1).getAttribute("title")).toBe("Route selected apps through Kivo");
    expect(await page.locator(".mode-unavailable").count()).toBe(0);
    calls.length = 0;
    await page.locator("nav button").nth(2).click();
    await expect.poll(() => page.locator(".catalog-app-row").count()).toBe(3);
    expect(await page.locator(".app-catalog-section h3").allTextContents()).toEqual(["Running now", "Installed applications"]);
    expect(await page.locator(".app-catalog-section").nth(0).locator("strong").allTextContents()).toEqual(["Browser", "Team Chat"]);
    await screenshot(page, "apps-split");

    const search = page.locator(".app-search input");
    await search.fill("  EDIT ");
    expect(await page.locator(".app-catalog-section").nth(0).locator(".notice").textContent()).toBe(
      "No running applications match the search.",
    );
    expect(await page.locator(".app-catalog-section").nth(1).locator("strong").allTextContents()).toEqual(["Photo Editor"]);
    await search.fill("nothing like it");
    expect(await page.locator(".app-catalog-section .notice").allTextContents()).toEqual([
      "No running applications match the search.",
      "No installed applications match the search.",
    ]);
    await search.fill("");

    calls.length = 0;
    await page.getByRole("switch", { name: "VPN: Team Chat" }).click();
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    expect(names(calls)).toEqual([
      "set_app_catalog_vpn",
      "refresh_app_catalog",
      "get_app_state",
      "reapply_split_tunnel_policy",
      "get_app_state",
    ]);
    expect(calls[0].args).toEqual({ appPath: "C:\\Apps\\chat.exe", enabled: true });

    calls.length = 0;
    await page.getByRole("button", { name: "Refresh" }).click();
    await waitForCalls(calls, "refresh_app_catalog", 1);
    await close();
  });
});

describe("languages", () => {
  it("shows Russian from the stored preference and Arabic right to left", async () => {
    const { page, close } = await openPage({
      storage: { "kivo-vpn.language": "ru" },
      handlers: { get_app_state: () => clientState({ lastError: "XRAY_PROXY_PROBE_FAILED: timeout" }) },
    });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Готово");
    expect(await page.locator("nav button").allTextContents()).toEqual(["Главная", "Подключение", "Приложения", "Подписка", "Настройки"]);
    expect(await page.locator(".connect-button").textContent()).toBe("Подключить");
    expect(await logLines(page)).toEqual(["Клиент готов"]);
    expect(await page.locator(".error-text").textContent()).toBe(
      "Kivo не удалось проверить подключение через выбранный узел. Выберите другой узел или «Авто» и попробуйте ещё раз.",
    );
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(["ru", "ltr"]);
    await screenshot(page, "home-ru");

    await page.locator("nav button").nth(4).click();
    await page.locator("select").selectOption("ar");
    await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe("rtl");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("ar");
    expect(await page.evaluate(() => localStorage.getItem("kivo-vpn.language"))).toBe("ar");
    expect(await page.locator("h2").textContent()).toBe("الإعدادات");
    expect(await page.locator("select option").first().textContent()).toBe("تلقائي (لغة Windows)");
    expect(await page.locator(".settings-hint p").allTextContents()).toEqual(["", "اللغة الحالية: العربية"]);
    await screenshot(page, "settings-ar");

    await page.locator("nav button").nth(0).click();
    expect(await page.locator(".connect-button").textContent()).toBe("اتصال");
    expect(await page.locator(".mode-picker button").first().textContent()).toBe("Full tunnel");
    expect(await logLines(page)).toEqual(["Клиент готов"]);
    await screenshot(page, "home-ar");

    await page.locator("nav button").nth(4).click();
    await page.locator("select").selectOption("auto");
    await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe("ltr");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");
    await close();
  });

  it("follows the system's languages on auto", async () => {
    const { page, close } = await openPage({ locale: "pt-PT" });
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("pt-BR");
    await expect.poll(() => page.locator(".connect-button").textContent()).toBe("Conectar");
    await close();
  });
});

describe("state poll", () => {
  it("refreshes every 3000 ms and pauses while an action runs", async () => {
    const connect = deferred();
    const { page, calls, close } = await openPage({
      handlers: {
        authenticate_device: () => ({ ok: true }),
        fetch_config: () => ({ ok: true }),
        connect_tunnel: () => connect.promise.then(() => ({ status: "connected" })),
      },
    });
    const polls = () => calls.filter((call) => call.name === "get_app_state").length;
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    expect(polls()).toBe(2);

    await page.clock.runFor(2999);
    expect(polls()).toBe(2);
    await page.clock.runFor(1);
    await expect.poll(polls).toBe(3);
    await page.clock.runFor(3000);
    await expect.poll(polls).toBe(4);

    await page.locator(".connect-button").click();
    await waitForCalls(calls, "connect_tunnel", 1);
    expect(await page.locator(".connect-button").textContent()).toBe("Working…");
    expect(await page.locator(".connect-button").isDisabled()).toBe(true);
    await page.clock.runFor(10_000);
    expect(polls()).toBe(4);

    connect.resolve(undefined);
    await expect.poll(() => page.locator(".connect-button").textContent()).toBe("Connect");
    expect(polls()).toBe(5);
    await page.clock.runFor(2999);
    expect(polls()).toBe(5);
    await page.clock.runFor(1);
    await expect.poll(polls).toBe(6);
    await close();
  });
});

describe("narrow window", () => {
  it("stacks the sidebar over the content at 980 px", async () => {
    const { page, close } = await openPage({ width: 980 });
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    const sidebar = await page.locator(".sidebar").boundingBox();
    const content = await page.locator(".content").boundingBox();
    expect(content!.y).toBeGreaterThanOrEqual(sidebar!.y + sidebar!.height - 1);
    const cells = await page.locator(".status-grid > div").evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().x));
    expect(new Set(cells).size).toBe(1);
    await screenshot(page, "home-narrow");
    await close();

    const wide = await openPage({ width: 981 });
    await expect.poll(() => wide.page.locator(".notice").textContent()).toBe("Completed");
    const sidebarWide = await wide.page.locator(".sidebar").boundingBox();
    const contentWide = await wide.page.locator(".content").boundingBox();
    expect(contentWide!.x).toBeGreaterThanOrEqual(sidebarWide!.x + sidebarWide!.width - 1);
    await wide.close();
  });
});
