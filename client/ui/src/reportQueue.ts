import type { ProblemReportInput } from "./types";

export const REPORT_QUEUE_KEY = "kivovpn.diagnosticReports";
export const REPORT_QUEUE_LIMIT = 20;
/** The version the page reports; fixed in the page, apart from the program's own. */
export const REPORT_APP_VERSION = "0.1.0";

export interface QueueEntry {
  id: string;
  stage: string;
  message: string;
  createdAt: string;
}

export type SendReport = (message: string, stage: string) => Promise<unknown>;

function isEntry(value: unknown): value is QueueEntry {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const entry = value as Record<string, unknown>;
  return ["id", "stage", "message", "createdAt"].every((key) => typeof entry[key] === "string");
}

export function loadReportQueue(storage: Storage | null): QueueEntry[] {
  if (!storage) return [];
  const stored = storage.getItem(REPORT_QUEUE_KEY);
  if (!stored) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter(isEntry) : [];
}

export function saveReportQueue(storage: Storage | null, entries: readonly QueueEntry[]): void {
  if (!storage) return;
  if (entries.length === 0) {
    storage.removeItem(REPORT_QUEUE_KEY);
    return;
  }
  const kept = entries.slice(-REPORT_QUEUE_LIMIT).map(({ id, stage, message, createdAt }) => ({ id, stage, message, createdAt }));
  storage.setItem(REPORT_QUEUE_KEY, JSON.stringify(kept));
}

export function newEntry(stage: string, message: string, now: Date = new Date(), random: number = Math.random()): QueueEntry {
  return {
    id: `${now.getTime()}-${random.toString(36).replace(/^0\./, "")}`,
    stage,
    message,
    createdAt: now.toISOString(),
  };
}

export function enqueueReport(storage: Storage | null, stage: string, message: string): void {
  const queue = loadReportQueue(storage);
  queue.push(newEntry(stage, message));
  saveReportQueue(storage, queue);
}

// Flushes run one after another. Each one reads the stored queue when it starts and, after every
// delivered report, removes that entry from what is stored then, so reports queued while a send
// is under way are kept and no entry is sent twice. A failed send ends the flush with what is
// stored then written back as read, so malformed stored entries go at once.
let flushChain: Promise<unknown> = Promise.resolve();

async function flushOnce(storage: Storage | null, send: SendReport): Promise<void> {
  const pending = loadReportQueue(storage);
  for (const entry of pending) {
    try {
      await send(entry.message, entry.stage);
    } catch {
      saveReportQueue(storage, loadReportQueue(storage));
      return;
    }
    const stored = loadReportQueue(storage);
    const index = stored.findIndex((candidate) => candidate.id === entry.id);
    if (index >= 0) {
      stored.splice(index, 1);
      saveReportQueue(storage, stored);
    }
  }
}

export function flushReportQueue(storage: Storage | null, send: SendReport): Promise<void> {
  const run = flushChain.then(() => flushOnce(storage, send));
  flushChain = run.catch(() => {});
  return run;
}

export function problemReportInput(message: string, stage: string): ProblemReportInput {
  return {
    platform: "windows",
    appVersion: REPORT_APP_VERSION,
    transport: null,
    node: null,
    stage,
    message,
    diagnostics: { os: "windows", source: "manual-report" },
  };
}

/** Queues a report, then delivers the queue through `submit`. */
export async function reportProblem(
  storage: Storage | null,
  submit: (input: ProblemReportInput) => Promise<unknown>,
  message: string,
  stage: string,
): Promise<void> {
  enqueueReport(storage, stage, message);
  await flushReportQueue(storage, (text, entryStage) => submit(problemReportInput(text, entryStage)));
}
