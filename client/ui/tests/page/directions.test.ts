import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { clientState } from "../unit/fakes";
import { launchChromium, screenshot, scriptBridge, serveDist } from "./harness";

// Most texts stay English in the Arabic page: each must read in its own direction, while the page
// keeps the right-to-left layout.

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  server = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const connections = [
  { node: { name: "de-1", displayName: "Frankfurt", city: "Frankfurt", countryCode: "DE" }, transport: "XRAY", latencyMs: 42 },
];

async function openArabic(): Promise<{ page: Page; close(): Promise<void> }> {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  await scriptBridge(page, {
    claim_pending_partner_attribution: () => false,
    get_app_state: () => clientState(),
    "plugin:updater|check": () => null,
    list_connections: () => ({ ok: true, items: connections }),
    list_telegram_proxies: () => ({ ok: true, items: [] }),
  });
  await page.addInitScript(() => localStorage.setItem("kivo-vpn.language", "ar"));
  await page.goto(server.url);
  await expect.poll(() => page.evaluate(() => document.documentElement.dir)).toBe("rtl");
  return { page, close: () => context.close() };
}

/** The screen boxes of the first and the last character of the element's text. */
async function ends(element: Locator) {
  return element.evaluate((node) => {
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    const texts: Text[] = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent!.trim()) texts.push(n as Text);
    const box = (text: Text, at: number) => {
      const range = document.createRange();
      range.setStart(text, at);
      range.setEnd(text, at + 1);
      const r = range.getBoundingClientRect();
      return { left: r.left, right: r.right };
    };
    const first = texts[0];
    const last = texts[texts.length - 1];
    const lead = first.textContent!.search(/\S/);
    const tail = last.textContent!.trimEnd().length - 1;
    return { text: node.textContent!.trim(), first: box(first, lead), last: box(last, tail) };
  });
}

async function expectLeftToRight(element: Locator, text: string) {
  const { text: shown, first, last } = await ends(element);
  expect(shown).toBe(text);
  expect(last.left).toBeGreaterThan(first.right);
}

async function expectRightToLeft(element: Locator, text: string) {
  const { text: shown, first, last } = await ends(element);
  expect(shown).toBe(text);
  expect(last.right).toBeLessThan(first.left);
}

describe("the Arabic page", () => {
  it("reads English texts left to right and Arabic ones right to left, in a right-to-left layout", async () => {
    const { page, close } = await openArabic();
    // The layout stays the page's: the sidebar on the right.
    const sidebar = (await page.locator(".sidebar").boundingBox())!;
    const content = (await page.locator(".content").boundingBox())!;
    expect(sidebar.x).toBeGreaterThan(content.x);
    expect(await page.evaluate(() => getComputedStyle(document.body).direction)).toBe("rtl");

    // Home: an English button, an Arabic one.
    await expectLeftToRight(page.locator(".mode-picker button").first(), "Full tunnel");
    await expectRightToLeft(page.locator(".connect-button"), "اتصال");

    // Connection: the description's final period stands at its end, on the right.
    await page.locator("nav button").nth(1).click();
    const description = page.locator(".section-head p").first();
    await expectLeftToRight(description, "Manual transport selection is saved for the next connection.");
    await expectLeftToRight(page.locator(".connection-row em"), "42 ms");
    await screenshot(page, "directions-connection-ar");

    // Subscription: the proxies button's arrow follows its text.
    await page.locator("nav button").nth(3).click();
    await expectLeftToRight(page.getByRole("button", { name: /^MTProto proxies/ }), "MTProto proxies ▼");
    await screenshot(page, "directions-subscription-ar");

    // Settings: an Arabic sentence with a colon keeps its right-to-left order.
    await page.locator("nav button").nth(4).click();
    await expectRightToLeft(page.locator(".settings-hint p").nth(1), "اللغة الحالية: العربية");
    await close();
  });

  it("draws the lists dark with light text, also while disabled", async () => {
    const { page, close } = await openArabic();
    await page.locator("nav button").nth(1).click();
    const select = page.locator(".field-row select");
    const looks = () =>
      select.evaluate((node) => {
        const style = getComputedStyle(node);
        return { appearance: style.appearance, color: style.color, background: style.backgroundColor };
      });
    expect(await looks()).toEqual({ appearance: "none", color: "rgb(255, 255, 255)", background: "rgba(3, 17, 24, 0.42)" });
    expect(await page.locator(".field-row select option").first().evaluate((node) => getComputedStyle(node).backgroundColor)).toBe(
      "rgb(16, 42, 53)",
    );
    await select.evaluate((node) => ((node as HTMLSelectElement).disabled = true));
    expect((await looks()).color).toBe("rgba(255, 255, 255, 0.72)");
    await close();
  });
});
