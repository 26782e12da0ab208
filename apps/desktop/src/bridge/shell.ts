/**
 * What the desktop shell injects into both windows before the page's own
 * script runs. Its presence is what "inside the webview" means.
 *
 * - invoke: runs one of the app's commands; resolves with the JSON reply,
 *   rejects with the error reply (unknown command, refused arguments, ...).
 * - listen: subscribes to an app event; the handler gets {event, payload};
 *   resolves with the function that unsubscribes.
 * - windows/show/hide/setFocus: window operations by label; windows lists the
 *   labels of all open windows.
 * - startDragging/toggleMaximize: act on the calling window.
 */
export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  windows(): Promise<string[]>;
  show(label: string): Promise<void>;
  hide(label: string): Promise<void>;
  setFocus(label: string): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

export const SHELL_GLOBAL = '__VEXA_SHELL__';

export function shell(): ShellBridge | null {
  const found = (globalThis as Record<string, unknown>)[SHELL_GLOBAL];
  return found && typeof found === 'object' ? (found as ShellBridge) : null;
}
