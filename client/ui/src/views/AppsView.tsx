import { RefreshCw, Search } from "lucide-react";
import { useState } from "react";
import type { Translate } from "../i18n";
import type { AppCatalogEntry } from "../types";
import { SectionHead } from "./SectionHead";

interface AppCatalogSectionProps {
  title: string;
  apps: readonly AppCatalogEntry[];
  emptyText: string;
  vpnLabel: string;
  onSetVpn(appPath: string, enabled: boolean): void;
}

export function AppCatalogSection({ title, apps, emptyText, vpnLabel, onSetVpn }: AppCatalogSectionProps) {
  return (
    <div className="app-catalog-section">
      <h3>{title}</h3>
      {apps.length === 0 ? (
        <p className="notice">{emptyText}</p>
      ) : (
        <div className="rule-list">
          {apps.map((app) => (
            <div key={app.appPath} className="catalog-app-row">
              <strong>{app.appName}</strong>
              <label className="toggle">
                {vpnLabel}
                <input
                  type="checkbox"
                  role="switch"
                  checked={app.vpnEnabled}
                  aria-label={`${vpnLabel}: ${app.appName}`}
                  onChange={(event) => onSetVpn(app.appPath, event.target.checked)}
                />
              </label>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

interface AppsViewProps {
  apps: readonly AppCatalogEntry[];
  loading: boolean;
  error: string | null;
  splitAvailable: boolean;
  t: Translate;
  onRefresh(): void;
  onSetVpn(appPath: string, enabled: boolean): void;
}

export function AppsView({ apps, loading, error, splitAvailable, t, onRefresh, onSetVpn }: AppsViewProps) {
  const [search, setSearch] = useState("");

  if (!splitAvailable) {
    return (
      <section className="workspace">
        <SectionHead
          title={t("apps.title")}
          description={`${t("home.splitUnavailable")} ${t("home.splitUnavailableDescription")}`}
        />
      </section>
    );
  }

  const term = search.trim().toLocaleLowerCase();
  const matching = term === "" ? apps : apps.filter((app) => app.appName.toLocaleLowerCase().includes(term));
  const searching = term !== "";

  return (
    <section className="workspace">
      <div className="section-head apps-head">
        <div>
          <h2>{t("apps.title")}</h2>
          <p>{t("apps.description")}</p>
        </div>
        <button
          type="button"
          className="icon-action"
          title={t("apps.refresh")}
          aria-label={t("apps.refresh")}
          disabled={loading}
          onClick={onRefresh}
        >
          <RefreshCw size={16} />
        </button>
      </div>
      <label className="app-search">
        <Search size={16} />
        <input
          type="text"
          value={search}
          placeholder={t("apps.search")}
          aria-label={t("apps.search")}
          onChange={(event) => setSearch(event.target.value)}
        />
      </label>
      {error !== null && <p className="error-text">{error}</p>}
      {loading && apps.length === 0 && <p className="notice">{t("apps.searching")}</p>}
      <AppCatalogSection
        title={t("apps.running")}
        apps={matching.filter((app) => app.isRunning)}
        emptyText={searching ? t("apps.noRunningMatch") : t("apps.noRunning")}
        vpnLabel={t("apps.vpn")}
        onSetVpn={onSetVpn}
      />
      <AppCatalogSection
        title={t("apps.installed")}
        apps={matching.filter((app) => !app.isRunning)}
        emptyText={searching ? t("apps.noInstalledMatch") : t("apps.noInstalled")}
        vpnLabel={t("apps.vpn")}
        onSetVpn={onSetVpn}
      />
    </section>
  );
}
