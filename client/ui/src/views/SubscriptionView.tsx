import { MessageCircle } from "lucide-react";
import { useRef, useState } from "react";
import type { Locale, Translate } from "../i18n";
import { formatExpiry, PLAN_LABELS, subscriptionStatus } from "../subscription";
import { addProxyToTelegram, copyProxyLink, openBotLink } from "../telegram";
import type { TelegramProxyItem, TelegramProxyResponse } from "../types";
import { SectionHead } from "./SectionHead";

interface SubscriptionViewProps {
  telegramUrl: string;
  fetchTelegramProxies(): Promise<TelegramProxyResponse>;
  subscription: string | null | undefined;
  subscriptionEndsAt: string | null | undefined;
  locale: Locale;
  onRedeem(code: string): void;
  t: Translate;
}

type ProxyList = { state: "loading" } | { state: "failed" } | { state: "loaded"; items: TelegramProxyItem[] };

const ignore = () => {};

function SubscriptionStatusBlock({
  subscription,
  subscriptionEndsAt,
  locale,
  t,
}: Pick<SubscriptionViewProps, "subscription" | "subscriptionEndsAt" | "locale" | "t">) {
  const status = subscriptionStatus(subscription, subscriptionEndsAt, new Date());
  if (status.kind === "inactive") {
    return (
      <div className="subscription-status inactive">
        <strong>{t("subscription.inactive")}</strong>
      </div>
    );
  }
  const expiry = formatExpiry(status.endsAt, locale);
  return (
    <div className={`subscription-status ${status.kind}`}>
      <span>{t("subscription.currentPlan")}</span>
      <strong>{t(PLAN_LABELS[status.plan])}</strong>
      {expiry && <span>{t("subscription.expiresAt", { date: expiry })}</span>}
      {status.kind === "expired" && <em>{t("subscription.expired")}</em>}
    </div>
  );
}

function ProxyArea({ list }: { list: ProxyList }) {
  let content;
  if (list.state === "loading") content = "Loading proxies…";
  else if (list.state === "failed") content = "Proxy list is unavailable. Collapse and open again to retry.";
  else if (list.items.length === 0) content = "No MTProto proxies are currently available.";
  else
    content = list.items.map((item, index) => (
      <div key={index} className="telegram-proxy-row">
        <span>{`${item.node?.displayName} · ${item.server}:${item.port}`}</span>
        <button type="button" onClick={() => addProxyToTelegram(item.link).catch(ignore)}>
          Add to Telegram
        </button>
        <button type="button" onClick={() => copyProxyLink(item.link).catch(ignore)}>
          Copy link
        </button>
      </div>
    ));
  return <div className="telegram-proxies">{content}</div>;
}

export function SubscriptionView({
  telegramUrl,
  fetchTelegramProxies,
  subscription,
  subscriptionEndsAt,
  locale,
  onRedeem,
  t,
}: SubscriptionViewProps) {
  const [code, setCode] = useState("");
  const [proxiesOpen, setProxiesOpen] = useState(false);
  const [proxies, setProxies] = useState<ProxyList>({ state: "loading" });
  // Only the answer to the latest opening fills the area.
  const opening = useRef(0);

  const toggleProxies = () => {
    if (proxiesOpen) {
      setProxiesOpen(false);
      return;
    }
    setProxiesOpen(true);
    setProxies({ state: "loading" });
    const thisOpening = ++opening.current;
    const show = (list: ProxyList) => {
      if (opening.current === thisOpening) setProxies(list);
    };
    fetchTelegramProxies().then(
      (answer) => show(answer.ok ? { state: "loaded", items: answer.items ?? [] } : { state: "failed" }),
      () => show({ state: "failed" }),
    );
  };

  const redeem = () => {
    if (code.trim() === "") return;
    onRedeem(code);
    setCode("");
  };

  return (
    <section className="workspace">
      <SectionHead title={t("subscription.title")} description={t("subscription.description")} />
      <SubscriptionStatusBlock
        subscription={subscription}
        subscriptionEndsAt={subscriptionEndsAt}
        locale={locale}
        t={t}
      />
      <div className="telegram-actions">
        <button
          type="button"
          className="secondary-action telegram-action"
          onClick={() => openBotLink(telegramUrl).catch(ignore)}
        >
          <MessageCircle size={16} />
          {t("subscription.openTelegram")}
        </button>
        <button type="button" className="secondary-action" aria-expanded={proxiesOpen} onClick={toggleProxies}>
          {`MTProto proxies ${proxiesOpen ? "▲" : "▼"}`}
        </button>
      </div>
      {proxiesOpen && <ProxyArea list={proxies} />}
      <div className="add-rule">
        <input
          type="text"
          value={code}
          placeholder={t("subscription.activationCode")}
          onChange={(event) => setCode(event.target.value)}
        />
        <button type="button" onClick={redeem}>
          {t("subscription.redeem")}
        </button>
      </div>
    </section>
  );
}
