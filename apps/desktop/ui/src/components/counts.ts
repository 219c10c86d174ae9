// A count before its noun, in the locale's digit grouping: one takes the
// singular ("1 Frame", "1 Nibbet", "1 result"), every other count the plural.
const grouping = new Intl.NumberFormat();

export function countPhrase(n: number, one: string, many = `${one}s`): string {
  return `${grouping.format(n)} ${n === 1 ? one : many}`;
}
