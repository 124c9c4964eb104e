import type { Locale, MessageKey } from "./i18n";

export type SubscriptionKind = "inactive" | "active" | "expired";
export type Plan = "trial" | "premium" | "vip";

export const PLAN_LABELS: Record<Plan, MessageKey> = {
  trial: "subscription.plan.trial",
  premium: "subscription.plan.premium",
  vip: "subscription.plan.vip",
};

const PLANS: Record<string, Plan> = { TRIAL: "trial", PREMIUM: "premium", VIP: "vip" };

export type SubscriptionStatus = { kind: "inactive" } | { kind: "active" | "expired"; plan: Plan; endsAt: string };

export function subscriptionStatus(
  subscription: string | null | undefined,
  endsAt: string | null | undefined,
  now: Date = new Date(),
): SubscriptionStatus {
  const planText = (subscription ?? "").trim().toUpperCase();
  const plan = Object.prototype.hasOwnProperty.call(PLANS, planText) ? PLANS[planText] : undefined;
  const end = (endsAt ?? "").trim();
  const endTime = end === "" ? NaN : Date.parse(end);
  if (!plan || Number.isNaN(endTime)) return { kind: "inactive" };
  return { kind: endTime > now.getTime() ? "active" : "expired", plan, endsAt: end };
}

/** The end as a medium date and short time in the language and the local time zone. */
export function formatExpiry(endsAt: string, language: Locale): string | undefined {
  const date = new Date(endsAt);
  if (Number.isNaN(date.getTime())) return undefined;
  try {
    return new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(date);
  } catch {
    return date.toLocaleString();
  }
}
