import { act } from "react";

/**
 * Waits a task at a time, each one's updates flushed, until `done` holds;
 * fails after 2000 tasks without it.
 */
export async function until(done: () => boolean, what = "the condition"): Promise<void> {
  for (let i = 0; !done(); i++) {
    if (i > 2000) throw new Error(`${what} never held`);
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  }
}
