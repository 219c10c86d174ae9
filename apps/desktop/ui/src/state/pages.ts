// How pages of items join the lists the interface holds.

interface WithId {
  id: string;
}

// The ids of every list mergePages made, which has each id once: the next
// page appended to it then costs that page, not the whole list. A list hands
// its set on to the list made from it (and is asked again only rarely).
const idsOf = new WeakMap<readonly WithId[], Set<string>>();

// B appended to A: A keeps its order with B's copies replacing its own, and
// B's new elements follow in B's order, each id once.
export function mergePages<T extends WithId>(a: readonly T[], b: readonly T[]): T[] {
  const known = idsOf.get(a);
  if (known && !b.some((item) => known.has(item.id))) {
    const out = a.slice();
    for (const item of b) {
      if (known.has(item.id)) continue;
      known.add(item.id);
      out.push(item);
    }
    idsOf.delete(a);
    idsOf.set(out, known);
    return out;
  }
  const incoming = new Map<string, T>();
  for (const item of b) if (!incoming.has(item.id)) incoming.set(item.id, item);
  const out: T[] = [];
  const seen = new Set<string>();
  for (const item of a) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(incoming.get(item.id) ?? item);
  }
  for (const item of incoming.values()) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item);
  }
  idsOf.set(out, seen);
  return out;
}

// The item first, with any other copy of the same id removed.
export function putInFront<T extends WithId>(list: readonly T[], item: T): T[] {
  return [item, ...list.filter((other) => other.id !== item.id)];
}

// Counts from the snapshot, keeping only finite numbers >= 0.
export function sanitizeCounts(value: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (typeof value !== "object" || value === null || Array.isArray(value)) return out;
  for (const [key, count] of Object.entries(value as Record<string, unknown>)) {
    if (typeof count === "number" && Number.isFinite(count) && count >= 0) out[key] = count;
  }
  return out;
}

export function sanitizeTotal(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;
}
