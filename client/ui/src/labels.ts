import type { MessageKey, Translate } from "./i18n";
import type { ConnectionStatus, NodeSelection, Transport, TransportSelection } from "./types";

const STATUS_KEYS: Record<ConnectionStatus, MessageKey> = {
  idle: "status.idle",
  authenticating: "status.authenticating",
  fetching_config: "status.fetchingConfig",
  connecting: "status.connecting",
  connected: "status.connected",
  disconnecting: "status.disconnecting",
  error: "status.error",
  expired: "status.expired",
};

export function statusLabel(status: ConnectionStatus, t: Translate): string {
  const key = STATUS_KEYS[status];
  return key ? t(key) : String(status);
}

export function transportLabel(transport: Transport): string {
  return transport === "HYSTERIA2" ? "Hysteria2" : transport;
}

export function transportSelectionLabel(selection: TransportSelection, t: Translate): string {
  if (selection.mode === "auto") return t("general.auto");
  return selection.transport ?? "Auto";
}

export function nodeSelectionLabel(selection: NodeSelection, t: Translate): string {
  if (selection.mode === "auto") return t("general.auto");
  return selection.nodeName ?? "Auto";
}
