import { describe, expect, it } from "vitest";
import {
  LANGUAGE_STORAGE_KEY,
  LANGUAGES,
  LONG_PROBE_TEXT,
  flattenTexts,
  formatCommandError,
  readLanguagePreference,
  resolveLocale,
  storeLanguagePreference,
  translate,
  translateLogLine,
  type Locale,
} from "../../src/i18n";
import { en } from "../../src/i18n/locales/en";
import { MemoryStorage } from "./fakes";

describe("resolveLocale", () => {
  it.each([
    [["en-US"], "en"],
    [["pt-PT"], "pt-BR"],
    [["zh-TW"], "zh-CN"],
    [["ZH_cn"], "zh-CN"],
    [["sr", "de"], "de"],
    [["fi"], "en"],
    [[], "en"],
    [["fr-CA", "ru"], "fr"],
    [["ar-EG"], "ar"],
    [["ko_KR", "ja"], "ko"],
  ])("auto with %j gives %s", (languages, expected) => {
    expect(resolveLocale("auto", languages)).toBe(expected);
  });

  it("takes a preference other than auto as it stands", () => {
    expect(resolveLocale("ja", ["en-US"])).toBe("ja");
  });
});

describe("language preference", () => {
  it.each([
    [null, "auto"],
    ["auto", "auto"],
    ["pt-BR", "pt-BR"],
    ["pt-br", "auto"],
    ["EN", "auto"],
    ["klingon", "auto"],
  ])("stored %j reads as %s", (stored, expected) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.setItem(LANGUAGE_STORAGE_KEY, stored);
    expect(readLanguagePreference(storage)).toBe(expected);
  });

  it("reads auto without storage and keeps a write that fails from throwing", () => {
    expect(readLanguagePreference(null)).toBe("auto");
    const storage = new MemoryStorage();
    storage.failWrites = true;
    expect(() => storeLanguagePreference(storage, "de")).not.toThrow();
    storage.failWrites = false;
    storeLanguagePreference(storage, "de");
    expect(readLanguagePreference(storage)).toBe("de");
  });
});

describe("dictionaries", () => {
  const english = flattenTexts(en);
  const sharedKeys = [
    "general.auto", "home.connect", "home.disconnect", "home.working", "settings.title",
    "settings.description", "settings.language", "settings.auto", "settings.autoDescription",
    "settings.resolvedLanguage", "status.connected", "error.adminRequired", "log.connected",
    "subscription.currentPlan", "subscription.expiresAt", "subscription.expired",
    "subscription.inactive", "subscription.plan.trial", "subscription.plan.premium",
  ].sort();

  it("has 88 English keys, Russian texts for all but VIP and the 19 shared keys elsewhere", () => {
    expect(Object.keys(english)).toHaveLength(88);
    for (const language of LANGUAGES) {
      const own = Object.keys(flattenTexts(language.texts)).sort();
      for (const key of own) expect(english, `${language.code} ${key}`).toHaveProperty([key]);
      if (language.code === "en") expect(own).toEqual([]);
      else if (language.code === "ru")
        expect(own).toEqual(Object.keys(english).filter((key) => key !== "subscription.plan.vip").sort());
      else expect(own, language.code).toEqual(sharedKeys);
    }
  });

  it("keeps every placeholder of the English text in each translation", () => {
    for (const language of LANGUAGES) {
      for (const [key, text] of Object.entries(flattenTexts(language.texts))) {
        const placeholders = (value: string) => (value.match(/\{\w+\}/g) ?? []).sort();
        expect(placeholders(text), `${language.code} ${key}`).toEqual(placeholders(english[key]));
      }
    }
  });

  it("falls back to English for a key without an own text", () => {
    expect(translate("de", "home.connect")).toBe("Verbinden");
    expect(translate("de", "home.status")).toBe("Status");
    expect(translate("ru", "subscription.plan.vip")).toBe("VIP");
  });
});

describe("translate placeholders", () => {
  it.each([
    [{ language: "Deutsch" }, "Current language: Deutsch"],
    [undefined, "Current language: {language}"],
    [{ date: "today" }, "Current language: {language}"],
    [{ language: 12 }, "Current language: 12"],
  ])("with %j gives %s", (values, expected) => {
    expect(translate("en", "settings.resolvedLanguage", values)).toBe(expected);
  });

  it("sets a placeholder that stands first in a translation", () => {
    expect(translate("tr", "subscription.expiresAt", { date: "1 Mar" })).toBe("1 Mar tarihine kadar geçerli");
  });
});

describe("translateLogLine", () => {
  it.each([
    ["Connected", "ru", "Подключено"],
    ["Checking session", "ru", "Проверка сеанса"],
    ["Checking session", "de", "Checking session"],
    ["Connected", "de", "Verbunden"],
    ["Connection settings updated", "ru", "Connection settings updated"],
    ["toString", "ru", "toString"],
  ] as [string, Locale, string][])("%s in %s reads %s", (line, language, expected) => {
    expect(translateLogLine(line, language)).toBe(expected);
  });
});

describe("formatCommandError", () => {
  const ruProbe = translate("ru", "error.xrayProbe");
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;

  it.each([
    ["a service error with blanks", { code: "PRODUCT_TUNNEL_SERVICE_ERROR", message: "  engine died \n" }, "en", "PRODUCT_TUNNEL_SERVICE_ERROR: engine died"],
    ["an empty code and a message", { code: "", message: "Only the message" }, "en", "Only the message"],
    ["a code without a message", { code: "LOCK_POISONED", message: "" }, "en", "LOCK_POISONED"],
    ["a message that is not a text", { code: "X", message: 5 }, "en", "X"],
    ["empty code and message", { code: "", message: "" }, "en", ""],
    ["the admin code in Spanish", { code: "PRODUCT_TUNNEL_ADMIN_REQUIRED", message: "x" }, "es", translate("es", "error.adminRequired")],
    ["the admin code in English", { code: " PRODUCT_TUNNEL_ADMIN_REQUIRED ", message: "x" }, "en", "Run Kivo VPN as administrator to start Full tunnel mode."],
    ["the probe code in English", { code: "XRAY_PROXY_PROBE_FAILED", message: "any" }, "en", LONG_PROBE_TEXT],
    ["the probe code in Russian", { code: "XRAY_PROXY_PROBE_FAILED", message: "any" }, "ru", ruProbe],
    ["a message that begins with the probe code", { code: "", message: "XRAY_PROXY_PROBE_FAILED: timeout" }, "ru", ruProbe],
    ["a probe text", "XRAY_PROXY_PROBE_FAILED: no answer", "en", LONG_PROBE_TEXT],
    ["a probe text without the colon", "XRAY_PROXY_PROBE_FAILED", "en", "XRAY_PROXY_PROBE_FAILED"],
    ["the bridge's own text", "command get_app_statex not found", "en", "command get_app_statex not found"],
    ["an exception", new Error("clipboard denied"), "en", "clipboard denied"],
    ["an exception with the probe text", new Error("XRAY_PROXY_PROBE_FAILED: x"), "ru", ruProbe],
    ["another object", { status: 500 }, "en", '{"status":500}'],
    ["an object that cannot be written", cyclic, "en", "[object Object]"],
    ["a number", 42, "en", "42"],
    ["nothing", undefined, "en", "undefined"],
    ["null", null, "en", "null"],
  ] as [string, unknown, Locale, string][])("%s", (_, failure, language, expected) => {
    expect(formatCommandError(failure, language)).toBe(expected);
  });

  it("uses English when no language is given", () => {
    expect(formatCommandError({ code: "XRAY_PROXY_PROBE_FAILED", message: "" })).toBe(LONG_PROBE_TEXT);
  });
});
