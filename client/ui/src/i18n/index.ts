import { en, type MessageKey, type OwnTexts } from "./locales/en";
import { ru } from "./locales/ru";
import { es } from "./locales/es";
import { ptBR } from "./locales/pt-BR";
import { de } from "./locales/de";
import { fr } from "./locales/fr";
import { it } from "./locales/it";
import { tr } from "./locales/tr";
import { ar } from "./locales/ar";
import { zhCN } from "./locales/zh-CN";
import { ja } from "./locales/ja";
import { ko } from "./locales/ko";

export type { MessageKey };

/** The languages in the order the Settings list shows them, each with its own name. */
export const LANGUAGES = [
  { code: "ru", name: "Русский", texts: ru },
  { code: "en", name: "English", texts: {} },
  { code: "es", name: "Español", texts: es },
  { code: "pt-BR", name: "Português (Brasil)", texts: ptBR },
  { code: "de", name: "Deutsch", texts: de },
  { code: "fr", name: "Français", texts: fr },
  { code: "it", name: "Italiano", texts: it },
  { code: "tr", name: "Türkçe", texts: tr },
  { code: "ar", name: "العربية", texts: ar },
  { code: "zh-CN", name: "简体中文", texts: zhCN },
  { code: "ja", name: "日本語", texts: ja },
  { code: "ko", name: "한국어", texts: ko },
] as const satisfies readonly { code: string; name: string; texts: OwnTexts }[];

export type Locale = (typeof LANGUAGES)[number]["code"];
export type LanguagePreference = "auto" | Locale;
export type TranslateValues = Record<string, unknown>;
export type Translate = (key: MessageKey, values?: TranslateValues) => string;

export const LANGUAGE_STORAGE_KEY = "kivo-vpn.language";

type FlatTexts = Record<string, string>;

/** The texts of a tree by their dotted keys. */
export function flattenTexts(tree: object, prefix = "", into: FlatTexts = {}): FlatTexts {
  for (const [name, value] of Object.entries(tree)) {
    if (typeof value === "string") into[prefix + name] = value;
    else flattenTexts(value as object, `${prefix}${name}.`, into);
  }
  return into;
}

const english = flattenTexts(en);

// Each dictionary is the English one with the language's own texts laid over it.
const dictionaries = new Map<string, FlatTexts>(
  LANGUAGES.map((language) => [language.code, { ...english, ...flattenTexts(language.texts) }]),
);

function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && dictionaries.has(value);
}

export function languageName(code: Locale): string {
  return LANGUAGES.find((language) => language.code === code)?.name ?? code;
}

/** The page's local storage, or null when it cannot be reached. */
export function pageStorage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readLanguagePreference(storage: Storage | null): LanguagePreference {
  try {
    const stored = storage?.getItem(LANGUAGE_STORAGE_KEY);
    return isLocale(stored) ? stored : "auto";
  } catch {
    return "auto";
  }
}

export function storeLanguagePreference(storage: Storage | null, value: LanguagePreference): void {
  try {
    storage?.setItem(LANGUAGE_STORAGE_KEY, value);
  } catch {
    // The choice then holds until the page is reloaded.
  }
}

/** The system's preferred languages, most preferred first. */
export function browserLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages?.length) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

const primarySubtag = (code: string) => code.split("-")[0];

export function resolveLocale(preference: LanguagePreference, languages: readonly string[]): Locale {
  if (preference !== "auto") return preference;
  for (const wanted of languages) {
    const normalised = wanted.replace(/_/g, "-").toLowerCase();
    const exact = LANGUAGES.find((language) => language.code.toLowerCase() === normalised);
    if (exact) return exact.code;
    const primary = primarySubtag(normalised);
    const sameLanguage = LANGUAGES.find((language) => primarySubtag(language.code.toLowerCase()) === primary);
    if (sameLanguage) return sameLanguage.code;
  }
  return "en";
}

export function translate(language: Locale, key: MessageKey, values?: TranslateValues): string {
  const text = (dictionaries.get(language) ?? english)[key] ?? key;
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (placeholder, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined
      ? String(values[name])
      : placeholder,
  );
}

export function bindTranslate(language: Locale): Translate {
  return (key, values) => translate(language, key, values);
}

const LOG_LINE_KEYS: Record<string, MessageKey> = {
  "Client ready": "log.clientReady",
  "Checking session": "log.checkingSession",
  "Authenticating device": "log.authenticating",
  "Fetching VPN config": "log.fetchingConfig",
  "Starting tunnel": "log.startingTunnel",
  Connected: "log.connected",
  Disconnecting: "log.disconnecting",
  Disconnected: "log.disconnected",
  "Full tunnel mode selected": "log.fullModeSelected",
  "Split tunnel mode selected": "log.splitModeSelected",
};

export function translateLogLine(line: string, language: Locale): string {
  const key = Object.prototype.hasOwnProperty.call(LOG_LINE_KEYS, line) ? LOG_LINE_KEYS[line] : undefined;
  return key ? translate(language, key) : line;
}

export const LONG_PROBE_TEXT =
  "Kivo could not verify a connection through the selected node. The node may still be available, " +
  "but this connection attempt failed. Choose another node or select Auto, then try again.";

const PROBE_CODE = "XRAY_PROXY_PROBE_FAILED";

function probeText(language: Locale): string {
  return language === "en" ? LONG_PROBE_TEXT : translate(language, "error.xrayProbe");
}

function finishText(text: string, language: Locale): string {
  return text.startsWith(`${PROBE_CODE}:`) ? probeText(language) : text;
}

const trimmedText = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** The text the page shows for a failed command or operation. */
export function formatCommandError(failure: unknown, language: Locale = "en"): string {
  if (failure instanceof Error) return finishText(failure.message, language);
  if (typeof failure === "object" && failure !== null) {
    const record = failure as { code?: unknown; message?: unknown };
    if (typeof record.code === "string" || typeof record.message === "string") {
      const code = trimmedText(record.code);
      const message = trimmedText(record.message);
      if (code === "PRODUCT_TUNNEL_ADMIN_REQUIRED") return translate(language, "error.adminRequired");
      if (code === PROBE_CODE) return probeText(language);
      if (code && message) return `${code}: ${message}`;
      return finishText(message || code, language);
    }
    try {
      const json = JSON.stringify(failure);
      if (typeof json === "string") return json;
    } catch {
      // Falls through to the generic description.
    }
    return Object.prototype.toString.call(failure);
  }
  return finishText(String(failure), language);
}
