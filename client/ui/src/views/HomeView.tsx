import { ClipboardCopy, Power, Route, ShieldCheck } from "lucide-react";
import { formatCommandError, type Locale, type Translate } from "../i18n";
import { nodeSelectionLabel, statusLabel, transportLabel, transportSelectionLabel } from "../labels";
import type { ClientCache, TunnelMode } from "../types";

interface HomeViewProps {
  state: ClientCache | null;
  busy: boolean;
  logs: readonly string[];
  splitAvailable: boolean;
  locale: Locale;
  t: Translate;
  onPrimaryAction(): void;
  onTunnelModeChange(mode: TunnelMode): void;
  onCopyLogs(): void;
}

export function HomeView({
  state,
  busy,
  logs,
  splitAvailable,
  locale,
  t,
  onPrimaryAction,
  onTunnelModeChange,
  onCopyLogs,
}: HomeViewProps) {
  const connected = state?.connectionStatus === "connected";
  const modeLocked = busy || connected;
  const split = state?.tunnelMode === "split";

  const cells: [string, string][] = [
    [t("home.status"), state ? statusLabel(state.connectionStatus, t) : t("general.loading")],
    [
      t("home.transport"),
      !state
        ? t("general.auto")
        : state.connectedTransport
          ? transportLabel(state.connectedTransport)
          : transportSelectionLabel(state.selectedTransport, t),
    ],
    [
      t("home.node"),
      !state
        ? t("general.auto")
        : state.connectedNode !== null && state.connectedNode !== undefined
          ? state.connectedNode
          : nodeSelectionLabel(state.selectedNode, t),
    ],
    [t("home.mode"), split ? t("home.splitTunnel") : t("home.fullTunnel")],
    [t("home.config"), state && state.vpnConfig !== null && state.vpnConfig !== undefined ? t("general.cached") : t("general.missing")],
  ];

  return (
    <section className="workspace">
      <div className="connect-hero">
        <div className="mode-picker" role="group" aria-label={t("home.tunnelMode")}>
          <button
            type="button"
            className={state?.tunnelMode === "full" ? "selected" : undefined}
            title={t("home.routeAll")}
            disabled={modeLocked}
            onClick={() => onTunnelModeChange("full")}
          >
            <ShieldCheck size={18} />
            {t("home.fullTunnel")}
          </button>
          <button
            type="button"
            className={split ? "selected" : undefined}
            title={splitAvailable ? t("home.routeSelected") : t("home.splitUnavailable")}
            disabled={modeLocked || !splitAvailable}
            onClick={() => onTunnelModeChange("split")}
          >
            <Route size={18} />
            {t("home.splitTunnel")}
          </button>
          {!splitAvailable && <p className="mode-unavailable">{t("home.splitUnavailable")}</p>}
        </div>
        <button type="button" className="connect-button" disabled={busy || !state} onClick={onPrimaryAction}>
          <Power size={20} />
          {busy ? t("home.working") : connected ? t("home.disconnect") : t("home.connect")}
        </button>
      </div>

      <div className="status-grid">
        {cells.map(([caption, value], index) => (
          <div key={index}>
            <span>{caption}</span>
            <strong>{value}</strong>
          </div>
        ))}
      </div>

      <div className="log-panel" aria-live="polite">
        <div className="section-head log-head">
          <h2>{t("home.logs")}</h2>
          <button
            type="button"
            className="icon-action"
            title={t("home.copyLogs")}
            aria-label={t("home.copyLogs")}
            disabled={logs.length === 0}
            onClick={onCopyLogs}
          >
            <ClipboardCopy size={18} />
          </button>
        </div>
        <ol>
          {logs.length === 0 ? <li>{t("home.waiting")}</li> : logs.map((line, index) => <li key={index}>{line}</li>)}
        </ol>
      </div>

      {state?.lastError ? <p className="error-text">{formatCommandError(state.lastError, locale)}</p> : null}
    </section>
  );
}
