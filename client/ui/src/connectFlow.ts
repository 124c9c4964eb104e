import { formatCommandError } from "./i18n";
import type {
  AvailableConnectionsResponse,
  ClientCache,
  ConnectionItem,
  NodeSelection,
  OkAnswer,
  TransportSelection,
} from "./types";

/** The native operations the connect flow drives. */
export interface FlowOperations {
  authenticateDevice(): Promise<OkAnswer>;
  validateSession(): Promise<OkAnswer>;
  fetchConfig(): Promise<OkAnswer>;
  connectTunnel(): Promise<unknown>;
  disconnectTunnel(): Promise<unknown>;
  listConnections?(): Promise<AvailableConnectionsResponse>;
  selectConnection?(transport: TransportSelection, node: NodeSelection): Promise<unknown>;
  sendProblemReport(message: string, stage: string): Promise<unknown>;
}

export type FlowLog = (line: string) => void;

interface FlowInput {
  state: ClientCache | null;
  operations: FlowOperations;
  log?: FlowLog;
}

const TRANSPORT_FALLBACK_CODES = ["TUNNEL_BACKEND_UNAVAILABLE", "PRODUCT_TUNNEL_SERVICE_ERROR", "XRAY_PROXY_PROBE_FAILED"];
const NODE_FALLBACK_CODE = "XRAY_PROXY_PROBE_FAILED";
const LOST_PLAN_CODES = ["MISSING_CONFIG", "MISSING_TRANSPORT"];

const MANUAL_XRAY: TransportSelection = { mode: "manual", transport: "XRAY" };

/** The reason an answer gives: `reason` when present, else `error`. */
function reasonText(answer: OkAnswer): string | null | undefined {
  return answer.reason ?? answer.error;
}

export function isSessionRefusal(reason: string | null | undefined): boolean {
  if (!reason) return false;
  return reason === "INVALID_TOKEN" || reason === "TOKEN_EXPIRED" || reason === "TOKEN_USED" || reason.endsWith("CLIENT_REVOKED");
}

export function requireOk(answer: OkAnswer, fallback: string): void {
  if (answer.ok === true) return;
  throw new Error(reasonText(answer) ?? fallback);
}

/** The `code` of a command's error object, when the failure is one. */
function failureCode(failure: unknown): string | undefined {
  if (typeof failure !== "object" || failure === null || failure instanceof Error) return undefined;
  const code = (failure as { code?: unknown }).code;
  return typeof code === "string" ? code : undefined;
}

export async function authenticateStep(operations: FlowOperations, log: FlowLog): Promise<void> {
  log("Authenticating device");
  requireOk(await operations.authenticateDevice(), "Device authentication failed");
}

export async function ensureSession({ state, operations, log = () => {} }: FlowInput): Promise<void> {
  log("Checking session");
  const hasToken = Boolean(state?.token);
  const manualTransport = state?.selectedTransport?.mode === "manual";
  const configTransport = state?.vpnConfigTransport ?? null;
  if (hasToken && manualTransport && (state?.selectedTransport.transport ?? null) !== configTransport) {
    await authenticateStep(operations, log);
  } else if (hasToken) {
    const answer = await operations.validateSession();
    if (!answer.ok && isSessionRefusal(reasonText(answer))) await authenticateStep(operations, log);
    else requireOk(answer, "Session validation failed");
  } else {
    await authenticateStep(operations, log);
  }

  log("Fetching VPN config");
  const config = await operations.fetchConfig();
  if (config.ok) return;
  if (!isSessionRefusal(reasonText(config))) {
    requireOk(config, "Config fetch failed");
    return;
  }
  await authenticateStep(operations, log);
  log("Fetching VPN config");
  requireOk(await operations.fetchConfig(), "Config refresh failed");
}

/** The text found under `host` of an object, or under `server.host` of the configuration. */
function hostOf(value: unknown): string | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const host = (value as { host?: unknown }).host;
  return typeof host === "string" && host !== "" ? host : undefined;
}

function configServerHost(vpnConfig: unknown): string | undefined {
  if (typeof vpnConfig !== "object" || vpnConfig === null) return undefined;
  return hostOf((vpnConfig as { server?: unknown }).server);
}

/** Picks the best-scored healthy XRAY node other than the current one and its server. */
export function chooseAlternativeXrayNode(state: ClientCache | null, items: readonly ConnectionItem[]): string | undefined {
  const currentNode = state?.selectedNode?.nodeName ?? undefined;
  const serverHost = configServerHost(state?.vpnConfig);
  const candidates = items
    .filter((item) => item.transport === "XRAY" && item.healthy === true)
    .filter((item) => currentNode === undefined || item.node?.name !== currentNode)
    .filter((item) => serverHost === undefined || hostOf(item.endpoint) !== serverHost);
  // Array.prototype.sort is stable, so equal scores keep the answer's order.
  const ranked = candidates
    .map((item, index) => ({ item, index, score: item.node?.score ?? 0 }))
    .sort((a, b) => b.score - a.score || a.index - b.index);
  const name = ranked[0]?.item.node?.name;
  return name ? name : undefined;
}

export async function pickAlternativeXrayNode(
  state: ClientCache | null,
  operations: FlowOperations,
): Promise<string | undefined> {
  if (!operations.listConnections) return undefined;
  const answer = await operations.listConnections();
  if (!answer.ok) return undefined;
  return chooseAlternativeXrayNode(state, answer.items ?? []);
}

export async function startTunnelWithFallback({ state, operations, log = () => {} }: FlowInput): Promise<void> {
  log("Starting tunnel");
  let failure: unknown;
  try {
    await operations.connectTunnel();
    return;
  } catch (caught) {
    failure = caught;
  }

  const code = failureCode(failure);
  const refetch = async () => {
    await authenticateStep(operations, log);
    log("Fetching VPN config");
    requireOk(await operations.fetchConfig(), "Config refresh failed");
    log("Starting tunnel");
    await operations.connectTunnel();
  };

  const select = operations.selectConnection;
  if (
    code !== undefined &&
    TRANSPORT_FALLBACK_CODES.includes(code) &&
    select &&
    state?.selectedTransport?.mode !== "manual" &&
    state?.selectedTransport?.transport !== "XRAY" &&
    state?.vpnConfigTransport !== "XRAY"
  ) {
    log("Selected transport failed, retrying with XRAY");
    await select(MANUAL_XRAY, state?.selectedNode ?? { mode: "auto", nodeName: null });
    await refetch();
    return;
  }

  if (
    code === NODE_FALLBACK_CODE &&
    operations.listConnections &&
    select &&
    state?.selectedNode?.mode !== "manual" &&
    state?.vpnConfigTransport === "XRAY"
  ) {
    const node = await pickAlternativeXrayNode(state, operations);
    if (node !== undefined) {
      log(`XRAY node failed, retrying ${node}`);
      await select(MANUAL_XRAY, { mode: "manual", nodeName: node });
      await refetch();
      return;
    }
  }

  if (code !== undefined && LOST_PLAN_CODES.includes(code)) {
    await refetch();
    return;
  }

  throw failure;
}

export async function runConnectFlow(input: FlowInput): Promise<void> {
  const { state, operations } = input;
  const log = input.log ?? (() => {});
  if (state?.connectionStatus === "connected") {
    log("Disconnecting");
    await operations.disconnectTunnel();
    log("Disconnected");
    return;
  }
  try {
    await ensureSession({ state, operations, log });
    await startTunnelWithFallback({ state, operations, log });
    log("Connected");
  } catch (failure) {
    const text = formatCommandError(failure, "en");
    log(`Connection failed: ${text}`);
    try {
      await operations.sendProblemReport(text, "connect");
    } catch {
      // A report that cannot be filed does not change the flow's outcome.
    }
    throw failure;
  }
}
