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

declare global {
  interface Window {
    __NIBBET__?: NibbetBridge;
  }
}

export function desktopBridge(): NibbetBridge | undefined {
  return window.__NIBBET__;
}
