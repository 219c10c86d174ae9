// Tag list rules shared by the bulk tagging and the detail view.

export const MAX_TAG_LENGTH = 64;
export const MAX_TAGS = 32;

function fold(tag: string): string {
  return tag.toLocaleLowerCase();
}

// Trimmed, empty ones dropped, the first of tags equal after lower-casing kept
// with its own spelling.
export function normalizeTags(tags: readonly string[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const raw of tags) {
    if (typeof raw !== "string") continue;
    const tag = raw.trim();
    if (tag === "") continue;
    const key = fold(tag);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(tag);
  }
  return out;
}

export function addTag(tags: readonly string[], tag: string): string[] {
  const list = normalizeTags(tags);
  const t = tag.trim();
  if (t === "" || list.some((x) => fold(x) === fold(t))) return list;
  return [...list, t];
}

export function removeTag(tags: readonly string[], tag: string): string[] {
  const key = fold(tag.trim());
  return normalizeTags(tags).filter((x) => fold(x) !== key);
}

export type TagValidation = { ok: true; add: boolean } | { ok: false; message: string };

export function validateNewTag(tag: string, tags: readonly string[]): TagValidation {
  const t = tag.trim();
  if (t === "") return { ok: false, message: "Enter a tag name." };
  if ([...t].length > MAX_TAG_LENGTH) {
    return { ok: false, message: "Tags can be up to " + MAX_TAG_LENGTH + " characters." };
  }
  const list = normalizeTags(tags);
  if (list.some((x) => fold(x) === fold(t))) return { ok: true, add: false };
  if (list.length >= MAX_TAGS) {
    return { ok: false, message: "A Frame can have up to " + MAX_TAGS + " tags." };
  }
  return { ok: true, add: true };
}

// Known tags as suggestions: normalised, sorted in locale order.
export function sortKnownTags(tags: readonly string[]): string[] {
  return normalizeTags(tags).sort((a, b) => a.localeCompare(b));
}
