// A stand-in for the desktop bridge in unit tests: records every command with
// its arguments and answers from handlers the test sets, or with a deferred
// reply the test resolves when it wants.
import type { NibbetBridge } from "../bridge";

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export class FakeBridge {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  dialogResult: string[] | null = null;
  channels: Array<(message: unknown) => void> = [];

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }

  install(): void {
    const bridge: NibbetBridge = {
      invoke: <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
        // What travels is JSON: a channel turns into its reference.
        const sent = args === undefined ? undefined : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
        this.calls.push({ command, args: sent });
        const handler = this.handlers.get(command);
        if (!handler) return Promise.resolve(null as T);
        try {
          return Promise.resolve(handler(args) as T);
        } catch (error) {
          return Promise.reject(error);
        }
      },
      channel: <T>(onMessage: (message: T) => void) => {
        const id = this.channels.length + 1;
        this.channels.push(onMessage as (m: unknown) => void);
        return { id, toJSON: () => ({ __nibbetChannel: id }) };
      },
      listen: async (event, handler) => {
        const set = this.listeners.get(event) ?? new Set();
        this.listeners.set(event, set);
        set.add(handler);
        return () => set.delete(handler);
      },
      assetUrl: (path) => "asset://localhost/" + encodeURIComponent(path),
      openDialog: async () => this.dialogResult,
      startDragging: async () => undefined,
    };
    (window as { __NIBBET__?: NibbetBridge }).__NIBBET__ = bridge;
  }

  static uninstall(): void {
    delete (window as { __NIBBET__?: NibbetBridge }).__NIBBET__;
  }
}

// A handler whose command fails with `text`.
export function fails(text: string): () => never {
  return () => {
    throw new Error(text);
  };
}
