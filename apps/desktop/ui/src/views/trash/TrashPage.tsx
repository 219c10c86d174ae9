// Placeholder until the page is built.
export function TrashPage() {
  return null;
}
