import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { clientState } from "../unit/fakes";
import { DIST_DIR, PAGE_POLICY, launchChromium, scriptBridge, serveDist, watchPolicy } from "./harness";

// Markup that reached the page document by some fault: every script of its own, every frame and
// every load from another origin must be refused by the document's policy, while the page itself
// runs on.

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let foreign: Server;
let foreignUrl: string;
const foreignRequests: string[] = [];

beforeAll(async () => {
  // Another origin: it answers anything, and records what it was asked for.
  foreign = createServer((request, response) => {
    foreignRequests.push(request.url ?? "");
    response.writeHead(200, { "content-type": "text/html" }).end("<p>foreign</p>");
  });
  await new Promise<void>((ready) => foreign.listen(0, "127.0.0.1", ready));
  foreignUrl = `http://127.0.0.1:${(foreign.address() as AddressInfo).port}/`;

  const built = readFileSync(join(DIST_DIR, "index.html"), "utf8");
  const injected = built
    .replace(
      "</head>",
      `<script>window.__inline = "ran";</script>` +
        `<script src="${foreignUrl}script.js"></script>` +
        `<link rel="stylesheet" href="${foreignUrl}style.css"></head>`,
    )
    .replace(
      "</body>",
      `<iframe src="${foreignUrl}frame.html"></iframe><img src="${foreignUrl}image.png">` +
        `<object data="${foreignUrl}object.html"></object>` +
        `<form id="away" action="${foreignUrl}form"></form></body>`,
    );
  server = await serveDist(DIST_DIR, { "/injected.html": injected });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((done) => foreign?.close(done));
});

describe("the page document's policy", () => {
  it("refuses injected scripts, frames and foreign loads while the page runs on", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    const page = await context.newPage();
    const violations = await watchPolicy(page);
    const calls = await scriptBridge(page, {
      claim_pending_partner_attribution: () => false,
      get_app_state: () => clientState(),
      "plugin:updater|check": () => null,
    });
    await page.goto(`${server.url}injected.html`);

    // The page: its script, its style sheet and a command's round trip.
    await expect.poll(() => page.locator(".notice").textContent()).toBe("Completed");
    expect(await page.locator("h1").textContent()).toBe("Idle");
    expect(calls.map((call) => call.name)).toContain("get_app_state");
    expect(await page.locator("nav button").count()).toBe(5);
    expect(await page.evaluate(() => getComputedStyle(document.body).margin)).toBe("0px");

    // Later injections by script: an inline script, a request, code from a string (tried on a
    // click: the test's own evaluation may use eval) and a form sent away.
    const later = await page.evaluate(async (away) => {
      const w = window as unknown as Record<string, unknown>;
      const script = document.createElement("script");
      script.textContent = "window.__dynamic = 'ran';";
      document.head.append(script);
      let fetched = "ran";
      await fetch(`${away}fetch`).catch((error: Error) => (fetched = error.name));
      document.querySelector("h1")?.addEventListener("click", () => {
        try {
          (0, eval)("1");
          w.__evaluated = "ran";
        } catch (error) {
          w.__evaluated = (error as Error).name;
        }
      });
      return { inline: w.__inline ?? null, dynamic: w.__dynamic ?? null, fetched };
    }, foreignUrl);
    expect(later).toEqual({ inline: null, dynamic: null, fetched: "TypeError" });
    await page.locator("h1").click();
    expect(await page.evaluate(() => (window as unknown as Record<string, unknown>).__evaluated)).toBe("EvalError");
    await page.evaluate(() => (document.getElementById("away") as HTMLFormElement).requestSubmit());
    await expect.poll(() => violations.length).toBe(10);

    expect(foreignRequests).toEqual([]);
    expect(page.url()).toBe(`${server.url}injected.html`);
    // Navigations report the origin only.
    const origin = foreignUrl.slice(0, -1);
    const seen = violations
      .map(({ directive, blocked }) => `${directive} ${blocked.startsWith(origin) ? "foreign" : blocked}`)
      .sort();
    expect(seen).toEqual([
      "connect-src foreign",
      "form-action foreign",
      "frame-src foreign",
      "img-src foreign",
      "object-src foreign",
      "script-src eval",
      "script-src-elem foreign",
      "script-src-elem inline",
      "script-src-elem inline",
      "style-src-elem foreign",
    ]);
    expect(new Set(violations.map((v) => v.policy))).toEqual(new Set([PAGE_POLICY]));
    await context.close();
  });
});
