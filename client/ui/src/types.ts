// The records the native commands answer, in their JSON form.

export type Transport = "WG" | "XRAY" | "TUIC" | "HYSTERIA2";
export type SelectionMode = "auto" | "manual";
export type ConnectionStatus =
  | "idle"
  | "authenticating"
  | "fetching_config"
  | "connecting"
  | "connected"
  | "disconnecting"
  | "error"
  | "expired";
export type TunnelMode = "full" | "split";

export interface TransportSelection {
  mode: SelectionMode;
  transport?: Transport | null;
}

export interface NodeSelection {
  mode: SelectionMode;
  nodeName?: string | null;
}

export interface SplitTunnelRule {
  id: string;
  appPath: string;
  appName: string;
  mode: "throughVpn" | "direct";
  enabled: boolean;
}

export interface ClientCache {
  deviceId: string;
  token: string | null;
  subscription: string | null;
  subscriptionEndsAt: string | null;
  selectedTransport: TransportSelection;
  selectedNode: NodeSelection;
  vpnConfig: unknown;
  vpnConfigTransport: Transport | null;
  connectedTransport: Transport | null;
  connectedNode: string | null;
  tunnelMode: TunnelMode;
  splitTunnelRules: SplitTunnelRule[];
  catalogMigrated: boolean;
  lastSessionCheckAt: string | null;
  connectionStatus: ConnectionStatus;
  lastError: string | null;
}

/** The part of a back-end answer that says whether it was accepted. */
export interface OkAnswer {
  ok: boolean;
  reason?: string | null;
  error?: string | null;
}

export interface ConnectionNode {
  name: string;
  displayName?: string | null;
  countryCode?: string | null;
  city?: string | null;
  score?: number | null;
}

export interface ConnectionItem {
  node: ConnectionNode;
  transport: Transport;
  healthy: boolean;
  latencyMs?: number | null;
  failureReason?: string | null;
  endpoint?: unknown;
  details?: unknown;
}

export interface AvailableConnectionsResponse extends OkAnswer {
  items: ConnectionItem[];
}

export interface AppCatalogEntry {
  appPath: string;
  appName: string;
  isRunning: boolean;
  vpnEnabled: boolean;
}

export interface TelegramProxyItem {
  node: { name: string; displayName: string; countryCode: string; city: string };
  server: string;
  port: number;
  checkedAt?: string | null;
  link: string;
}

export interface TelegramProxyResponse extends OkAnswer {
  items: TelegramProxyItem[];
}

export interface ProblemReportInput {
  platform: string;
  appVersion: string;
  transport: Transport | null;
  node: string | null;
  stage: string;
  message: string;
  diagnostics: unknown;
}
