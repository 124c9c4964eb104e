import { describe, expect, it } from "vitest";
import {
  REPORT_QUEUE_KEY,
  enqueueReport,
  flushReportQueue,
  loadReportQueue,
  newEntry,
  reportProblem,
  saveReportQueue,
  type QueueEntry,
} from "../../src/reportQueue";
import type { ProblemReportInput } from "../../src/types";
import { deferred, MemoryStorage } from "./fakes";

const entry = (n: number): QueueEntry => ({ id: `id-${n}`, stage: "connect", message: `m${n}`, createdAt: "2025-01-01T00:00:00.000Z" });

function storageWith(value: unknown) {
  const storage = new MemoryStorage();
  storage.setItem(REPORT_QUEUE_KEY, typeof value === "string" ? value : JSON.stringify(value));
  return storage;
}

describe("queue entries", () => {
  it("carries a time and random id, the stage, the message and an ISO time", () => {
    const created = newEntry("Tunnel mode", "boom", new Date(Date.UTC(2025, 2, 4, 5, 6, 7, 8)), 0.5);
    expect(created).toEqual({ id: "1741064767008-i", stage: "Tunnel mode", message: "boom", createdAt: "2025-03-04T05:06:07.008Z" });
    expect(Object.keys(created)).toEqual(["id", "stage", "message", "createdAt"]);
  });
});

describe("loadReportQueue", () => {
  it.each([
    ["a missing key", undefined, []],
    ["an empty value", "", []],
    ["text that is not JSON", "{not json", []],
    ["an object", { id: "x" }, []],
    ["an array with a malformed entry", [entry(1), { id: "x", stage: "s", message: "m" }, 7, entry(3)], [entry(1), entry(3)]],
  ])("reads %s", (_, stored, expected) => {
    const storage = stored === undefined ? new MemoryStorage() : storageWith(stored);
    expect(loadReportQueue(storage)).toEqual(expected);
  });

  it("is empty without storage", () => {
    expect(loadReportQueue(null)).toEqual([]);
  });
});

describe("saveReportQueue", () => {
  it("keeps the newest 20 of 25 reports, oldest first", () => {
    const storage = new MemoryStorage();
    for (let n = 1; n <= 25; n++) enqueueReport(storage, "connect", `m${n}`);
    const stored = loadReportQueue(storage);
    expect(stored.map((e) => e.message)).toEqual(Array.from({ length: 20 }, (_, i) => `m${i + 6}`));
  });

  it("removes the key for an empty list and ends with a failing write", () => {
    const storage = storageWith([entry(1)]);
    saveReportQueue(storage, []);
    expect(storage.getItem(REPORT_QUEUE_KEY)).toBeNull();
    storage.failWrites = true;
    expect(() => saveReportQueue(storage, [entry(2)])).toThrow();
  });
});

describe("flushReportQueue", () => {
  it("sends every entry in queue order and removes the key after the last", async () => {
    const storage = storageWith([entry(1), entry(2), entry(3)]);
    const sent: string[] = [];
    const storedAfterEach: number[] = [];
    await flushReportQueue(storage, async (message, stage) => {
      storedAfterEach.push(loadReportQueue(storage).length);
      sent.push(`${stage}:${message}`);
    });
    expect(sent).toEqual(["connect:m1", "connect:m2", "connect:m3"]);
    expect(storedAfterEach).toEqual([3, 2, 1]);
    expect(storage.getItem(REPORT_QUEUE_KEY)).toBeNull();
  });

  it("stops at the first failed send and leaves the queue unchanged", async () => {
    const storage = storageWith([entry(1), entry(2), entry(3)]);
    const before = storage.getItem(REPORT_QUEUE_KEY);
    const sent: string[] = [];
    await flushReportQueue(storage, async (message) => {
      sent.push(message);
      throw { code: "PROBLEM_REPORT_FAILED", message: "offline" };
    });
    expect(sent).toEqual(["m1"]);
    expect(storage.getItem(REPORT_QUEUE_KEY)).toBe(before);
  });

  it("saves the cleaned queue when a send fails, with the failed entry first", async () => {
    const storage = storageWith([entry(1), { id: "x", stage: "s", message: "m" }, 7, entry(3)]);
    const offline = { code: "PROBLEM_REPORT_FAILED", message: "offline" };
    await flushReportQueue(storage, async () => {
      throw offline;
    });
    expect(storage.getItem(REPORT_QUEUE_KEY)).toBe(JSON.stringify([entry(1), entry(3)]));
    // A report filed while the failing send waited stays queued behind it.
    await flushReportQueue(storage, async () => {
      enqueueReport(storage, "connect", "filed meanwhile");
      throw offline;
    });
    expect(loadReportQueue(storage).map((e) => e.message)).toEqual(["m1", "m3", "filed meanwhile"]);
  });

  it("never sends an entry that lacks a field", async () => {
    const storage = storageWith([entry(1), { id: "2", stage: "s", message: "m2" }]);
    const sent: string[] = [];
    await flushReportQueue(storage, async (message) => void sent.push(message));
    expect(sent).toEqual(["m1"]);
  });

  it("sends a report filed during a flush exactly once and loses none", async () => {
    const storage = storageWith([entry(1)]);
    const gate = deferred();
    const sent: string[] = [];
    const send = async (message: string) => {
      sent.push(message);
      if (message === "m1") await gate.promise;
    };
    const first = flushReportQueue(storage, send);
    await Promise.resolve();
    enqueueReport(storage, "Tunnel mode", "m2");
    const second = flushReportQueue(storage, send);
    gate.resolve(undefined);
    await Promise.all([first, second]);
    expect(sent).toEqual(["m1", "m2"]);
    expect(storage.getItem(REPORT_QUEUE_KEY)).toBeNull();
  });

  it("sends nothing without storage", async () => {
    const sent: string[] = [];
    await reportProblem(null, async (input) => void sent.push(input.message), "lost", "connect");
    expect(sent).toEqual([]);
  });
});

describe("reportProblem", () => {
  it("queues the report and delivers the report object for every entry, oldest first", async () => {
    const storage = storageWith([entry(1)]);
    const inputs: ProblemReportInput[] = [];
    await reportProblem(storage, async (input) => void inputs.push(input), "Connection failed", "connect");
    expect(inputs).toEqual([
      {
        platform: "windows",
        appVersion: "0.1.0",
        transport: null,
        node: null,
        stage: "connect",
        message: "m1",
        diagnostics: { os: "windows", source: "manual-report" },
      },
      expect.objectContaining({ stage: "connect", message: "Connection failed" }),
    ]);
    expect(storage.getItem(REPORT_QUEUE_KEY)).toBeNull();
  });
});
