import { invoke as bridgeInvoke, silentChannel, type Invoke } from "./bridge";

interface PendingUpdate {
  rid: unknown;
  version: string;
}

/**
 * Installs a newer release when one is published: the updater downloads and verifies it, starts
 * the installer and ends the program, so the restart below runs only where installing returns.
 * Answers the new version, or null when there is none.
 */
export async function updateAndRestart(
  invoke: Invoke = bridgeInvoke,
  channel: () => unknown = silentChannel,
): Promise<string | null> {
  const update = (await invoke("plugin:updater|check", {})) as PendingUpdate | null;
  if (update === null || update === undefined) return null;
  await invoke("plugin:updater|download_and_install", { onEvent: channel(), rid: update.rid });
  await invoke("plugin:process|restart", {});
  return update.version;
}
