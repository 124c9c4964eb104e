import { KeyRound, ListChecks, Power, Settings, SlidersHorizontal, type LucideIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  appLoad,
  applyConnectionSettings,
  changeTunnelMode,
  connectAction,
  loadAppCatalog,
  loadConnectionOptions,
  redeemCode,
  refreshAppState,
  toggleAppVpn,
  type ShellPort,
} from "./actions";
import { commands } from "./commands";
import {
  bindTranslate,
  browserLanguages,
  formatCommandError,
  pageStorage,
  readLanguagePreference,
  resolveLocale,
  storeLanguagePreference,
  translate,
  type LanguagePreference,
  type MessageKey,
} from "./i18n";
import { statusLabel } from "./labels";
import { LOGO_URL } from "./logo";
import { flushReportQueue, problemReportInput, reportProblem } from "./reportQueue";
import { buildRenewalLink } from "./telegram";
import type { AppCatalogEntry, ClientCache, ConnectionItem } from "./types";
import { updateAndRestart } from "./update";
import { AppsView } from "./views/AppsView";
import { ConnectionView } from "./views/ConnectionView";
import { HomeView } from "./views/HomeView";
import { SettingsView } from "./views/SettingsView";
import { SubscriptionView } from "./views/SubscriptionView";

/** Whether the split tunnel is offered: a setting of the page's build, off unless "true". */
export const splitTunnelAvailable = import.meta.env.VITE_SPLIT_TUNNEL_AVAILABLE === "true";

const POLL_INTERVAL_MS = 3000;
const SHOWN_LOG_LINES = 12;

type Tab = "home" | "connection" | "apps" | "subscription" | "settings";

const TABS: { tab: Tab; label: MessageKey; icon: LucideIcon }[] = [
  { tab: "home", label: "nav.home", icon: Power },
  { tab: "connection", label: "nav.connection", icon: SlidersHorizontal },
  { tab: "apps", label: "nav.apps", icon: ListChecks },
  { tab: "subscription", label: "nav.subscription", icon: KeyRound },
  { tab: "settings", label: "nav.settings", icon: Settings },
];

const submitReport = (message: string, stage: string) => commands.submitProblemReport(problemReportInput(message, stage));

export function AppShell() {
  const [languagePreference, setLanguagePreference] = useState<LanguagePreference>(() =>
    readLanguagePreference(pageStorage()),
  );
  const locale = useMemo(() => resolveLocale(languagePreference, browserLanguages()), [languagePreference]);
  const t = useMemo(() => bindTranslate(locale), [locale]);
  const [activeTab, setActiveTab] = useState<Tab>("home");
  const [clientState, setClientState] = useState<ClientCache | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [logs, setLogs] = useState<string[]>([]);
  const [connections, setConnections] = useState<ConnectionItem[]>([]);
  const [catalog, setCatalog] = useState<AppCatalogEntry[]>([]);
  const [catalogError, setCatalogError] = useState<string | null>(null);

  // The actions run outside React's render; they read the latest values through these.
  const stateRef = useRef<ClientCache | null>(null);
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const started = useRef(false);

  const port = useMemo<ShellPort>(
    () => ({
      commands,
      splitAvailable: splitTunnelAvailable,
      locale: () => localeRef.current,
      currentState: () => stateRef.current,
      storeState: (state) => {
        stateRef.current = state;
        setClientState(state);
      },
      setBusy,
      setNotice,
      appendLog: (line) => setLogs((lines) => [...lines, line].slice(-SHOWN_LOG_LINES)),
      setConnections,
      setCatalog,
      setCatalogError,
      reportProblem: (message, stage) =>
        reportProblem(pageStorage(), commands.submitProblemReport, message, stage),
      flushReports: () => flushReportQueue(pageStorage(), submitReport),
    }),
    [],
  );

  useEffect(() => {
    document.documentElement.lang = locale;
    document.documentElement.dir = locale === "ar" ? "rtl" : "ltr";
  }, [locale]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    commands.claimPendingPartnerAttribution().catch(() => {});
    void appLoad(port);
    updateAndRestart().catch(() => {});
  }, [port]);

  useEffect(() => {
    if (busy) return;
    const timer = window.setInterval(() => {
      refreshAppState(port, stateRef.current).catch(() => {});
    }, POLL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [busy, port]);

  useEffect(() => {
    if (activeTab === "apps") void loadAppCatalog(port);
    if (activeTab === "connection") void loadConnectionOptions(port);
  }, [activeTab, port]);

  const changeLanguage = useCallback((preference: LanguagePreference) => {
    storeLanguagePreference(pageStorage(), preference);
    setLanguagePreference(preference);
  }, []);

  const copyLogs = useCallback(() => {
    const text = logs.join("\n");
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => setNotice(translate(localeRef.current, "general.completed")),
        (failure) => setNotice(formatCommandError(failure, localeRef.current)),
      );
  }, [logs]);

  const pickersLocked =
    clientState?.connectionStatus === "connected" ||
    clientState?.connectionStatus === "connecting" ||
    clientState?.connectionStatus === "disconnecting";

  let view;
  switch (activeTab) {
    case "home":
      view = (
        <HomeView
          state={clientState}
          busy={busy}
          logs={logs}
          splitAvailable={splitTunnelAvailable}
          locale={locale}
          t={t}
          onPrimaryAction={() => void connectAction(port)}
          onTunnelModeChange={(mode) => void changeTunnelMode(port, mode)}
          onCopyLogs={copyLogs}
        />
      );
      break;
    case "connection":
      view = (
        <ConnectionView
          state={clientState}
          connections={connections}
          disabled={pickersLocked}
          t={t}
          onSelect={(transport, node) => void applyConnectionSettings(port, transport, node)}
        />
      );
      break;
    case "apps":
      view = (
        <AppsView
          apps={catalog}
          loading={busy}
          error={catalogError}
          splitAvailable={splitTunnelAvailable}
          t={t}
          onRefresh={() => void loadAppCatalog(port)}
          onSetVpn={(appPath, enabled) => void toggleAppVpn(port, appPath, enabled)}
        />
      );
      break;
    case "subscription":
      view = (
        <SubscriptionView
          telegramUrl={buildRenewalLink(clientState?.deviceId)}
          fetchTelegramProxies={commands.listTelegramProxies}
          subscription={clientState?.subscription}
          subscriptionEndsAt={clientState?.subscriptionEndsAt}
          locale={locale}
          onRedeem={(code) => void redeemCode(port, code)}
          t={t}
        />
      );
      break;
    case "settings":
      view = (
        <SettingsView
          languagePreference={languagePreference}
          resolvedLocale={locale}
          t={t}
          onLanguageChange={changeLanguage}
        />
      );
      break;
  }

  return (
    <main className="app-shell">
      <aside className="sidebar">
        <div className="brand">
          <img className="brand-logo" src={LOGO_URL} alt="Kivo" />
          <div>
            <strong>Kivo VPN</strong>
            <small>{t("brand.windowsMvp")}</small>
          </div>
        </div>
        <nav>
          {TABS.map(({ tab, label, icon: Icon }) => (
            <button
              key={tab}
              type="button"
              className={tab === activeTab ? "active" : undefined}
              onClick={() => setActiveTab(tab)}
            >
              <Icon size={18} />
              {t(label)}
            </button>
          ))}
        </nav>
      </aside>
      <div className="content">
        <header className="topbar">
          <div>
            <p className="eyebrow">{t("topbar.clientStatus")}</p>
            <h1>{clientState ? statusLabel(clientState.connectionStatus, t) : t("general.loading")}</h1>
          </div>
          {notice !== null && <p className="notice">{notice}</p>}
        </header>
        {view}
      </div>
    </main>
  );
}
