import { invoke as bridgeInvoke, type Invoke } from "./bridge";
import type {
  AppCatalogEntry,
  AvailableConnectionsResponse,
  ClientCache,
  NodeSelection,
  OkAnswer,
  ProblemReportInput,
  SplitTunnelRule,
  TelegramProxyResponse,
  TransportSelection,
  TunnelMode,
} from "./types";

/** Every list the page asks for: all transports and nodes, healthy ones only. */
export const CONNECTION_FILTER = { transport: null, node: null, includeUnhealthy: false } as const;

export function makeCommands(invoke: Invoke) {
  const call = <T>(name: string, args: Record<string, unknown> = {}) => invoke(name, args) as Promise<T>;
  const done = (name: string, args: Record<string, unknown> = {}) =>
    invoke(name, args).then(() => undefined);
  return {
    getAppState: () => call<ClientCache>("get_app_state"),
    authenticateDevice: () => call<OkAnswer>("authenticate_device"),
    claimPendingPartnerAttribution: () => done("claim_pending_partner_attribution"),
    validateSession: () => call<OkAnswer>("validate_session"),
    listConnections: () =>
      call<AvailableConnectionsResponse>("list_connections", { filter: { ...CONNECTION_FILTER } }),
    selectConnection: (selectedTransport: TransportSelection, selectedNode: NodeSelection) =>
      call<ClientCache>("select_connection", { selectedTransport, selectedNode }),
    fetchConfig: () => call<OkAnswer>("fetch_config"),
    listTelegramProxies: () => call<TelegramProxyResponse>("list_telegram_proxies"),
    connectTunnel: () => done("connect_tunnel"),
    reapplySplitTunnelPolicy: () => done("reapply_split_tunnel_policy"),
    setTunnelMode: (tunnelMode: TunnelMode) => call<ClientCache>("set_tunnel_mode", { tunnelMode }),
    disconnectTunnel: () => done("disconnect_tunnel"),
    refreshAppCatalog: () => call<AppCatalogEntry[]>("refresh_app_catalog"),
    setAppCatalogVpn: (appPath: string, enabled: boolean) =>
      call<SplitTunnelRule[]>("set_app_catalog_vpn", { appPath, enabled }),
    redeemSubscriptionCode: (code: string) => done("redeem_subscription_code", { code }),
    submitProblemReport: (input: ProblemReportInput) => done("send_problem_report", { input }),
  };
}

export type Commands = ReturnType<typeof makeCommands>;

export const commands: Commands = makeCommands(bridgeInvoke);
