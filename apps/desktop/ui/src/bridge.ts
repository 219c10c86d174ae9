// The page bridge that the desktop shell injects before any page script. The
// interface runs in desktop mode exactly while it exists.

export interface DropEvent {
  event: string;
  payload: unknown;
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

export interface NibbetBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  channel<T = unknown>(onMessage: (message: T) => void): { id: number; toJSON(): unknown };
  listen(event: string, handler: (e: DropEvent) => void): Promise<() => void>;
  assetUrl(absolutePath: string): string;
  openDialog(options?: OpenDialogOptions): Promise<string[] | null>;
  startDragging(): Promise<void>;
}

// A command the page's boot script sent before the interface's code ran
// (index.html), with its pending reply.
export interface EarlyRequest {
  command: string;
  args?: Record<string, unknown> | undefined;
  reply: Promise<unknown>;
}

declare global {
  interface Window {
    __NIBBET__?: NibbetBridge;
    __NIBBET_EARLY__?: EarlyRequest[];
  }
}

export function desktopBridge(): NibbetBridge | undefined {
  const bridge = window.__NIBBET__;
  const early = window.__NIBBET_EARLY__;
  if (!bridge || !early) return bridge;
  return { ...bridge, invoke: (command, args) => invokeEarly(bridge, early, command, args) };
}

// The first call of a command with the same arguments takes the reply of its
// early request; any other call, and one whose early request failed, goes
// to the native side.
function invokeEarly<T>(bridge: NibbetBridge, early: EarlyRequest[], command: string, args?: Record<string, unknown>): Promise<T> {
  const at = early.findIndex((e) => e.command === command && JSON.stringify(e.args) === JSON.stringify(args));
  if (at < 0) return bridge.invoke<T>(command, args);
  const { reply } = early.splice(at, 1)[0]!;
  if (early.length === 0) delete window.__NIBBET_EARLY__;
  return (reply as Promise<T>).catch(() => bridge.invoke<T>(command, args));
}
