import { createReadStream, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

export const UI_DIR = resolve(__dirname, "../..");
export const DIST_DIR = join(UI_DIR, "dist");
export const OUTPUT_DIR = join(UI_DIR, "test-output");
/** The same page built with the split tunnel available. */
export const SPLIT_DIST_DIR = join(OUTPUT_DIR, "dist-split");

/**
 * The page document's Content-Security-Policy, read from the one place it is defined: the
 * shell's asset header, where it is a run of adjacent string literals.
 */
export const PAGE_POLICY = readPagePolicy(join(UI_DIR, "../shell/include/kivo/shell/assets.hpp"));

function readPagePolicy(header: string): string {
  const text = readFileSync(header, "utf8");
  const definition = /kPageContentSecurityPolicy\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/.exec(text);
  if (!definition) throw new Error(`no kPageContentSecurityPolicy in ${header}`);
  const parts = [...definition[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`) as string);
  return parts.join("");
}

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

/**
 * Serves the built page on a loopback port, as the program's asset table does: by exact path, and
 * every HTML document with the page's policy. `documents` are further documents by path (pages a
 * test makes from the built one).
 */
export async function serveDist(
  root = DIST_DIR,
  documents: Record<string, string> = {},
): Promise<{ url: string; close(): Promise<void> }> {
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    const html = { "content-type": CONTENT_TYPES[".html"], "content-security-policy": PAGE_POLICY };
    if (path in documents) {
      response.writeHead(200, html).end(documents[path]);
      return;
    }
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    const type = CONTENT_TYPES[extname(file)] ?? "application/octet-stream";
    response.writeHead(200, extname(file) === ".html" ? html : { "content-type": type });
    createReadStream(file).pipe(response);
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

/** Debian's Chromium, started so that it reaches for nothing outside this machine. */
export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KIVO_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

/** Rejects a scripted call with this value, as the native side rejects a failed command. */
export class Rejection {
  constructor(readonly value: unknown) {}
}

/** The page's clock at its start; it stands still there until the test moves it. */
export const PAGE_START_TIME = new Date("2025-06-01T12:00:01Z");

/**
 * Puts the page's timers and dates under the test's control before any page script runs: time
 * stands still, so the 3000 ms state poll (and any other timer) fires only when the test moves
 * the clock with `page.clock.runFor`, and a test that compares exact call lists sees no poll slip
 * in however slowly the machine runs.
 */
export async function controlClock(page: Page): Promise<void> {
  await page.clock.install({ time: new Date(PAGE_START_TIME.getTime() - 1000) });
  await page.clock.pauseAt(PAGE_START_TIME);
}

/**
 * Installs a scripted `window.kivoBridge` before the page's scripts run, on a controlled clock
 * (`controlClock`). Each call goes to the handler of its name on the test's side and is recorded;
 * a handler may return a promise, and returns or throws a `Rejection` to reject the page's
 * promise with its value.
 */
export async function scriptBridge(page: Page, handlers: Record<string, Handler>) {
  await controlClock(page);
  const calls: Call[] = [];
  await page.exposeFunction("__kivoInvoke", async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) return { err: `command ${name} not found` };
    try {
      const value = await handler(args);
      if (value instanceof Rejection) return { err: value.value };
      return { ok: value ?? null };
    } catch (failure) {
      return { err: failure instanceof Rejection ? failure.value : String(failure) };
    }
  });
  await page.addInitScript(() => {
    type Envelope = { ok?: unknown; err?: unknown };
    const host = window as unknown as { __kivoInvoke(name: string, args: unknown): Promise<Envelope> };
    window.kivoBridge = {
      invoke: async (name, args) => {
        const answer = await host.__kivoInvoke(name, JSON.parse(JSON.stringify(args ?? {})));
        if ("err" in answer) throw answer.err;
        return answer.ok;
      },
      createChannel: () => "progress-channel",
    };
  });
  return calls;
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`), fullPage: true });
}

export interface PolicyViolation {
  directive: string;
  blocked: string;
  policy: string;
}

/** Records every violation of the document's policy, in every document the page loads. */
export async function watchPolicy(page: Page): Promise<PolicyViolation[]> {
  const violations: PolicyViolation[] = [];
  await page.exposeFunction("__kivoViolation", (violation: PolicyViolation) => violations.push(violation));
  await page.addInitScript(() => {
    const host = window as unknown as { __kivoViolation(v: unknown): void };
    document.addEventListener("securitypolicyviolation", (event) =>
      host.__kivoViolation({ directive: event.effectiveDirective, blocked: event.blockedURI, policy: event.originalPolicy }),
    );
  });
  return violations;
}
