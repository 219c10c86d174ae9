// Placeholder until the page is built.
export function DetailView() {
  return null;
}
