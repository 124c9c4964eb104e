import type { Commands } from "./commands";
import { runConnectFlow } from "./connectFlow";
import { formatCommandError, translate, translateLogLine, type Locale } from "./i18n";
import type {
  AppCatalogEntry,
  ClientCache,
  ConnectionItem,
  ConnectionStatus,
  NodeSelection,
  TransportSelection,
  TunnelMode,
} from "./types";

/** What the actions read and change of the shell: its state items and the native commands. */
export interface ShellPort {
  commands: Commands;
  splitAvailable: boolean;
  locale(): Locale;
  currentState(): ClientCache | null;
  storeState(state: ClientCache): void;
  setBusy(busy: boolean): void;
  setNotice(notice: string | null): void;
  appendLog(line: string): void;
  setConnections(items: ConnectionItem[]): void;
  setCatalog(entries: AppCatalogEntry[]): void;
  setCatalogError(error: string | null): void;
  reportProblem(message: string, stage: string): Promise<void>;
  flushReports(): Promise<void>;
}

export const STAGES = {
  appLoad: "App load",
  connectionFlow: "Connection flow",
  tunnelMode: "Tunnel mode",
  connectionSettings: "Connection settings",
  appVpn: "App VPN setting",
  redeem: "Subscription redeem",
  connectionOptions: "Connection options",
} as const;

export function mustForceFullMode(splitAvailable: boolean, status: ConnectionStatus, mode: TunnelMode): boolean {
  return !splitAvailable && status !== "connected" && mode === "split";
}

const rulesText = (state: ClientCache) => JSON.stringify(state.splitTunnelRules ?? []);

/** Re-reads the client state, forcing full mode and re-applying a changed split policy. */
export async function refreshAppState(port: ShellPort, baseline: ClientCache | null): Promise<void> {
  const { commands, splitAvailable } = port;
  let next = await commands.getAppState();
  if (mustForceFullMode(splitAvailable, next.connectionStatus, next.tunnelMode)) {
    next = await commands.setTunnelMode("full");
  }
  const reapply =
    splitAvailable &&
    baseline !== null &&
    baseline.connectionStatus === "connected" &&
    baseline.tunnelMode === "split" &&
    rulesText(baseline) !== rulesText(next);
  port.storeState(next);
  if (reapply) {
    await commands.reapplySplitTunnelPolicy();
    port.storeState(await commands.getAppState());
  }
}

function fileReport(port: ShellPort, message: string, stage: string): void {
  port.reportProblem(message, stage).catch(() => {});
}

/** Runs one user action: busy flag, outcome in the notice, a report on failure, state reload. */
export async function runAction(port: ShellPort, stage: string, work: () => Promise<void>): Promise<void> {
  const baseline = port.currentState();
  port.setBusy(true);
  port.setNotice(null);
  try {
    await work();
    await refreshAppState(port, baseline);
    port.setNotice(translate(port.locale(), "general.completed"));
  } catch (failure) {
    const text = formatCommandError(failure, port.locale());
    port.setNotice(text);
    if (stage !== STAGES.connectionFlow) fileReport(port, text, stage);
    await refreshAppState(port, baseline).catch(() => {});
  } finally {
    port.setBusy(false);
  }
}

/** The start-up load, run once when the shell is first shown. */
export function appLoad(port: ShellPort): Promise<void> {
  return runAction(port, STAGES.appLoad, async () => {
    const { commands, splitAvailable } = port;
    let state = await commands.getAppState();
    if (mustForceFullMode(splitAvailable, state.connectionStatus, state.tunnelMode)) {
      state = await commands.setTunnelMode("full");
    }
    port.storeState(state);
    if (splitAvailable && state.connectionStatus === "connected" && state.tunnelMode === "split") {
      await commands.reapplySplitTunnelPolicy();
      port.storeState(await commands.getAppState());
    }
    port.appendLog(translate(port.locale(), "log.clientReady"));
    // A queue that cannot be stored is no failure of the start-up.
    await port.flushReports().catch(() => {});
  });
}

export async function loadAppCatalog(port: ShellPort): Promise<void> {
  try {
    port.setCatalog(await port.commands.refreshAppCatalog());
    port.setCatalogError(null);
  } catch (failure) {
    port.setCatalogError(formatCommandError(failure, port.locale()));
  }
}

export async function loadConnectionOptions(port: ShellPort): Promise<void> {
  try {
    const answer = await port.commands.listConnections();
    if (answer.ok) {
      port.setConnections(answer.items ?? []);
      return;
    }
    port.setConnections([]);
    throw new Error(answer.reason ?? answer.error ?? "Connection options are unavailable");
  } catch (failure) {
    const text = formatCommandError(failure, port.locale());
    port.setNotice(text);
    fileReport(port, text, STAGES.connectionOptions);
  }
}

/** The connect button: connects, or disconnects when connected. */
export function connectAction(port: ShellPort): Promise<void> {
  const state = port.currentState();
  const locale = port.locale();
  const { commands } = port;
  return runAction(port, STAGES.connectionFlow, () =>
    runConnectFlow({
      state,
      operations: {
        authenticateDevice: commands.authenticateDevice,
        validateSession: commands.validateSession,
        fetchConfig: commands.fetchConfig,
        connectTunnel: commands.connectTunnel,
        disconnectTunnel: commands.disconnectTunnel,
        listConnections: commands.listConnections,
        selectConnection: commands.selectConnection,
        sendProblemReport: (message, stage) => port.reportProblem(message, stage),
      },
      log: (line) => port.appendLog(translateLogLine(line, locale)),
    }),
  );
}

export async function changeTunnelMode(port: ShellPort, mode: TunnelMode): Promise<void> {
  if (mode === "split" && !port.splitAvailable) {
    port.setNotice(translate(port.locale(), "home.splitUnavailable"));
    return;
  }
  await runAction(port, STAGES.tunnelMode, async () => {
    port.storeState(await port.commands.setTunnelMode(mode));
    port.appendLog(translate(port.locale(), mode === "split" ? "log.splitModeSelected" : "log.fullModeSelected"));
  });
}

export function applyConnectionSettings(
  port: ShellPort,
  transport: TransportSelection,
  node: NodeSelection,
): Promise<void> {
  return runAction(port, STAGES.connectionSettings, async () => {
    port.storeState(await port.commands.selectConnection(transport, node));
    port.appendLog("Connection settings updated");
  });
}

export function toggleAppVpn(port: ShellPort, appPath: string, enabled: boolean): Promise<void> {
  return runAction(port, STAGES.appVpn, async () => {
    const rules = await port.commands.setAppCatalogVpn(appPath, enabled);
    const held = port.currentState();
    if (held) port.storeState({ ...held, splitTunnelRules: rules });
    await loadAppCatalog(port);
  });
}

export function redeemCode(port: ShellPort, code: string): Promise<void> {
  return runAction(port, STAGES.redeem, () => port.commands.redeemSubscriptionCode(code));
}
