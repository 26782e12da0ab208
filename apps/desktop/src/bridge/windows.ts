import { shell } from './shell.ts';

async function quietly(what: string, op: () => Promise<void>): Promise<void> {
  try {
    await op();
  } catch (err) {
    console.warn(`[vexa] window ${what} failed:`, err);
  }
}

/** Shows and focuses the main window, even one the user closed (hidden). */
export async function showMain(): Promise<void> {
  const bridge = shell();
  if (!bridge) return;
  await quietly('show main', async () => {
    const labels = await bridge.windows();
    if (!labels.includes('main')) return;
    await bridge.show('main');
    await bridge.setFocus('main');
  });
}

export async function hidePopover(): Promise<void> {
  const bridge = shell();
  if (!bridge) return;
  await quietly('hide popover', async () => {
    const labels = await bridge.windows();
    if (!labels.includes('popover')) return;
    await bridge.hide('popover');
  });
}

export async function startDragging(): Promise<void> {
  const bridge = shell();
  if (bridge) await quietly('drag', () => bridge.startDragging());
}

export async function toggleMaximize(): Promise<void> {
  const bridge = shell();
  if (bridge) await quietly('maximize', () => bridge.toggleMaximize());
}
