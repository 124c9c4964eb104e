import { describe, expect, it } from "vitest";
import { formatExpiry, subscriptionStatus } from "../../src/subscription";
import {
  BOT_LINK,
  addProxyToTelegram,
  buildRenewalLink,
  copyProxyLink,
  isTelegramProxyLink,
  openBotLink,
  toTelegramAppLink,
} from "../../src/telegram";

describe("buildRenewalLink", () => {
  it("encodes the device id's bytes as URL-safe Base64 without padding", () => {
    const link = buildRenewalLink("fbff3e3f-0000-4000-8000-00000000ffff");
    expect(link).toBe(`${BOT_LINK}?start=renew_-_8-PwAAQACAAAAAAAD__w`);
    const start = new URL(link).searchParams.get("start")!;
    expect(start).toHaveLength(28);
    expect(start).toMatch(/^renew_[A-Za-z0-9_-]{22}$/);
  });

  it("gives the same link whatever the letter case of the digits", () => {
    expect(buildRenewalLink("ABCDEF01-2345-6789-ABCD-EF0123456789")).toBe(buildRenewalLink("abcdef01-2345-6789-abcd-ef0123456789"));
  });

  it.each([null, undefined, "", "---", "abc", "not-hex-at-all", "12 34"])("gives the plain bot link for %j", (deviceId) => {
    expect(buildRenewalLink(deviceId)).toBe(BOT_LINK);
  });
});

describe("toTelegramAppLink", () => {
  it.each([
    [BOT_LINK, "tg://resolve?domain=KivoConnectBot"],
    [`${BOT_LINK}?start=renew_abc-_`, "tg://resolve?domain=KivoConnectBot&start=renew_abc-_"],
    [`${BOT_LINK}?start=`, "tg://resolve?domain=KivoConnectBot"],
    [`${BOT_LINK}?start=a b&start=second`, "tg://resolve?domain=KivoConnectBot&start=a+b"],
    ["https://T.ME//KivoConnectBot", "tg://resolve?domain=KivoConnectBot"],
    ["https://t.me/joinchat/x*y", "tg://resolve?domain=joinchat%2Fx%2Ay"],
    ["https://t.me/", "https://t.me/"],
    ["http://t.me/KivoConnectBot", "http://t.me/KivoConnectBot"],
    ["https://example.org/KivoConnectBot", "https://example.org/KivoConnectBot"],
    ["not a link", "not a link"],
  ])("%s becomes %s", (link, expected) => {
    expect(toTelegramAppLink(link)).toBe(expected);
  });
});

function recordingOpener(refuse: (link: string) => boolean = () => false) {
  const opened: string[] = [];
  const opener = async (link: string) => {
    opened.push(link);
    if (refuse(link)) throw `Not allowed to open url ${link}`;
  };
  return { opened, opener };
}

describe("openBotLink", () => {
  it("opens the app form first", async () => {
    const { opened, opener } = recordingOpener();
    await openBotLink(BOT_LINK, opener);
    expect(opened).toEqual(["tg://resolve?domain=KivoConnectBot"]);
  });

  it("falls back to the web form when the app form fails, and fails with the web form", async () => {
    const first = recordingOpener((link) => link.startsWith("tg:"));
    await openBotLink(BOT_LINK, first.opener);
    expect(first.opened).toEqual(["tg://resolve?domain=KivoConnectBot", BOT_LINK]);

    const both = recordingOpener(() => true);
    await expect(openBotLink(BOT_LINK, both.opener)).rejects.toBe(`Not allowed to open url ${BOT_LINK}`);
  });

  it("opens a link without an app form once, as it is", async () => {
    const { opened, opener } = recordingOpener();
    await openBotLink("https://example.org/x", opener);
    expect(opened).toEqual(["https://example.org/x"]);
  });
});

describe("proxy links", () => {
  it.each([
    ["tg://proxy?server=a&port=443&secret=s", true],
    ["tg://proxy?", true],
    ["TG://proxy?server=a", false],
    ["https://t.me/proxy?server=a", false],
    ["", false],
  ])("%j is a proxy link: %s", (link, expected) => {
    expect(isTelegramProxyLink(link)).toBe(expected);
  });

  it("opens and copies only proxy links", async () => {
    const { opened, opener } = recordingOpener();
    const copied: string[] = [];
    const writer = async (text: string) => void copied.push(text);
    await addProxyToTelegram("tg://proxy?server=a", opener);
    await copyProxyLink("tg://proxy?server=a", writer);
    await expect(addProxyToTelegram("https://t.me/proxy?server=a", opener)).rejects.toThrow("Invalid Telegram proxy link");
    await expect(copyProxyLink("https://t.me/proxy?server=a", writer)).rejects.toThrow("Invalid Telegram proxy link");
    expect(opened).toEqual(["tg://proxy?server=a"]);
    expect(copied).toEqual(["tg://proxy?server=a"]);
  });
});

describe("subscriptionStatus", () => {
  const now = new Date("2025-06-01T12:00:00Z");
  it.each([
    [" trial ", "2030-01-01T00:00:00Z", { kind: "active", plan: "trial", endsAt: "2030-01-01T00:00:00Z" }],
    ["PREMIUM", " 2025-01-01T00:00:00Z ", { kind: "expired", plan: "premium", endsAt: "2025-01-01T00:00:00Z" }],
    ["vip", "2025-06-01T12:00:00Z", { kind: "expired", plan: "vip", endsAt: "2025-06-01T12:00:00Z" }],
    ["gold", "2030-01-01T00:00:00Z", { kind: "inactive" }],
    [null, "2030-01-01T00:00:00Z", { kind: "inactive" }],
    ["trial", "someday", { kind: "inactive" }],
    ["trial", "  ", { kind: "inactive" }],
    ["trial", null, { kind: "inactive" }],
  ])("%j ending %j", (plan, end, expected) => {
    expect(subscriptionStatus(plan, end, now)).toEqual(expected);
  });

  it("formats the end in the language, and nothing for a text that is not a date", () => {
    expect(formatExpiry("2030-01-02T00:00:00Z", "en")).toMatch(/2030/);
    expect(formatExpiry("2030-01-02T00:00:00Z", "de")).toMatch(/2030/);
    expect(formatExpiry("garbage", "en")).toBeUndefined();
  });
});
