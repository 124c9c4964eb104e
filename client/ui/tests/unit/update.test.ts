import { describe, expect, it } from "vitest";
import { updateAndRestart } from "../../src/update";

function updater(check: unknown, install: () => Promise<unknown> = async () => null) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke = async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    if (name === "plugin:updater|check") return check;
    if (name === "plugin:updater|download_and_install") return install();
    return null;
  };
  return { calls, invoke };
}

describe("updateAndRestart", () => {
  it("stops after the check when there is no update", async () => {
    const { calls, invoke } = updater(null);
    await expect(updateAndRestart(invoke, () => "channel-1")).resolves.toBeNull();
    expect(calls).toEqual([["plugin:updater|check", {}]]);
  });

  it("installs the pending update with a progress channel, then restarts", async () => {
    const { calls, invoke } = updater({ rid: 7, version: "0.2.0", currentVersion: "0.1.2" });
    await expect(updateAndRestart(invoke, () => "channel-1")).resolves.toBe("0.2.0");
    expect(calls).toEqual([
      ["plugin:updater|check", {}],
      ["plugin:updater|download_and_install", { onEvent: "channel-1", rid: 7 }],
      ["plugin:process|restart", {}],
    ]);
  });

  it("does not restart when the install fails", async () => {
    const { calls, invoke } = updater({ rid: 7, version: "0.2.0" }, () => Promise.reject("signature mismatch"));
    await expect(updateAndRestart(invoke, () => null)).rejects.toBe("signature mismatch");
    expect(calls.map(([name]) => name)).toEqual(["plugin:updater|check", "plugin:updater|download_and_install"]);
  });
});
