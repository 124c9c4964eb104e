import { invoke as bridgeInvoke } from "./bridge";

/** Telegram's public link host. */
export const TELEGRAM_HOST = "t.me";
export const BOT_HANDLE = "KivoConnectBot";
export const BOT_LINK = `https://${TELEGRAM_HOST}/${BOT_HANDLE}`;
const PROXY_LINK_PREFIX = "tg://proxy?";

export type Opener = (link: string) => Promise<unknown>;
export type TextWriter = (text: string) => Promise<unknown>;

export const openUrl: Opener = (url) => bridgeInvoke("plugin:opener|open_url", { url });

const writeClipboard: TextWriter = (text) => navigator.clipboard.writeText(text);

/** The bot link with a start parameter that names this device, for the renewal in the bot. */
export function buildRenewalLink(deviceId: string | null | undefined): string {
  const hex = (deviceId ?? "").replace(/-/g, "");
  if (hex === "" || !/^[0-9a-fA-F]+$/.test(hex) || hex.length % 2 !== 0) return BOT_LINK;
  try {
    let bytes = "";
    for (let i = 0; i < hex.length; i += 2) bytes += String.fromCharCode(parseInt(hex.slice(i, i + 2), 16));
    const encoded = btoa(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    return `${BOT_LINK}?start=renew_${encoded}`;
  } catch {
    return BOT_LINK;
  }
}

/** Form encoding: everything outside the unreserved characters percent-encoded, a blank as "+". */
function formEncode(text: string): string {
  return encodeURIComponent(text)
    .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)
    .replace(/%20/g, "+");
}

/** The app-scheme form of a web link to a Telegram handle; any other link unchanged. */
export function toTelegramAppLink(link: string): string {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return link;
  }
  const handle = url.pathname.replace(/^\/+/, "");
  if (url.protocol !== "https:" || url.hostname !== TELEGRAM_HOST || handle === "") return link;
  const pairs = [["domain", handle]];
  const start = url.searchParams.get("start");
  if (start) pairs.push(["start", start]);
  return `tg://resolve?${pairs.map(([key, value]) => `${formEncode(key)}=${formEncode(value)}`).join("&")}`;
}

/** Opens a bot link in the Telegram app, falling back to its web form. */
export async function openBotLink(link: string, opener: Opener = openUrl): Promise<void> {
  const appLink = toTelegramAppLink(link);
  if (appLink === link) {
    await opener(link);
    return;
  }
  try {
    await opener(appLink);
  } catch {
    await opener(link);
  }
}

export function isTelegramProxyLink(text: unknown): text is string {
  return typeof text === "string" && text.startsWith(PROXY_LINK_PREFIX);
}

function requireProxyLink(link: string): void {
  if (!isTelegramProxyLink(link)) throw new Error("Invalid Telegram proxy link");
}

export async function addProxyToTelegram(link: string, opener: Opener = openUrl): Promise<void> {
  requireProxyLink(link);
  await opener(link);
}

export async function copyProxyLink(link: string, writer: TextWriter = writeClipboard): Promise<void> {
  requireProxyLink(link);
  await writer(link);
}
