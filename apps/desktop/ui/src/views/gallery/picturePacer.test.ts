import { describe, expect, it } from "vitest";
import { picturePacer, type ObserverFactory } from "./picturePacer";

// Observers the test moves by hand: `show(el, near, inView)` reports what a
// browser would after a layout.
function fakeObservers() {
  const made: { root: Element | null; margin: string; watched: Set<Element>; onChange: Parameters<ObserverFactory>[2] }[] = [];
  const observe: ObserverFactory = (root, margin, onChange) => {
    const o = { root, margin, watched: new Set<Element>(), onChange };
    made.push(o);
    return { observe: (el) => void o.watched.add(el), unobserve: (el) => void o.watched.delete(el) };
  };
  const show = (el: Element, near: boolean, inView = false) => {
    for (const o of made) {
      if (!o.watched.has(el)) continue;
      o.onChange([{ target: el, isIntersecting: o.margin === "0px" ? inView : near }]);
    }
  };
  const watching = (el: Element) => made.some((o) => o.watched.has(el));
  return { observe, show, watching, made };
}

function setup(maxLoads = 2) {
  const fake = fakeObservers();
  const root = document.createElement("div");
  const shown = new Set<Element>();
  const pacer = picturePacer({ maxLoads, observe: fake.observe, scrollRootOf: () => root, inView: (el) => shown.has(el) });
  const started: string[] = [];
  const els = new Map<string, Element>();
  const ask = (name: string, inViewNow = false) => {
    const el = document.createElement("div");
    els.set(name, el);
    if (inViewNow) shown.add(el);
    return pacer.request(el, () => started.push(name));
  };
  return { fake, pacer, started, ask, el: (name: string) => els.get(name)! };
}

describe("picture pacer", () => {
  it("starts only pictures near the viewport, a few at a time, those in view first", () => {
    const { fake, started, ask, el } = setup(2);
    const tickets = Object.fromEntries(["a", "b", "c", "d", "e"].map((n) => [n, ask(n)]));
    expect(started).toEqual([]); // nothing is known to be near yet
    fake.show(el("a"), true);
    fake.show(el("b"), true);
    fake.show(el("c"), true, true);
    fake.show(el("d"), true, true);
    fake.show(el("e"), false);
    // a and b took the slots before c and d were seen; the next go to those in view.
    expect(started).toEqual(["a", "b"]);
    tickets.a!.finished();
    expect(started).toEqual(["a", "b", "c"]);
    tickets.b!.finished();
    expect(started).toEqual(["a", "b", "c", "d"]);
    tickets.c!.finished();
    tickets.d!.finished();
    expect(started).toEqual(["a", "b", "c", "d"]); // e is far away
    fake.show(el("e"), true);
    expect(started).toEqual(["a", "b", "c", "d", "e"]);
    // A started picture is no longer watched.
    expect(fake.watching(el("a"))).toBe(false);
  });

  it("gives the slot of a picture that went away to the next, once", () => {
    const { fake, started, ask, el } = setup(1);
    const a = ask("a");
    const b = ask("b");
    const c = ask("c");
    for (const n of ["a", "b", "c"]) fake.show(el(n), true);
    expect(started).toEqual(["a"]);
    // Cancelled while waiting: never starts, and its element is let go.
    b.cancel();
    expect(fake.watching(el("b"))).toBe(false);
    // Ended twice (a failure, then the element going away): one slot only.
    a.finished();
    a.cancel();
    expect(started).toEqual(["a", "c"]);
    const d = ask("d");
    fake.show(el("d"), true);
    expect(started).toEqual(["a", "c"]);
    c.cancel();
    expect(started).toEqual(["a", "c", "d"]);
    d.finished();
  });

  it("starts a picture in view at once while a slot is free, and only then", () => {
    const { fake, started, ask, el } = setup(1);
    const a = ask("a", true);
    expect(started).toEqual(["a"]);
    expect(fake.watching(el("a"))).toBe(false);
    ask("b", true); // no slot: it waits for the observers like any other
    expect(started).toEqual(["a"]);
    fake.show(el("b"), true, true);
    a.finished();
    expect(started).toEqual(["a", "b"]);
  });

  it("takes a free slot for a picture said to be shown without measuring it, and queues it like any other otherwise", () => {
    const fake = fakeObservers();
    const measured: Element[] = [];
    const pacer = picturePacer({
      maxLoads: 2,
      observe: fake.observe,
      scrollRootOf: () => null,
      inView: (el) => {
        measured.push(el);
        return false;
      },
    });
    const started: string[] = [];
    const [a, b, c, d] = [0, 1, 2, 3].map(() => document.createElement("div")) as [HTMLDivElement, HTMLDivElement, HTMLDivElement, HTMLDivElement];
    const ask = (el: Element, name: string) => pacer.request(el, () => started.push(name), true);
    const ta = ask(a, "a");
    ask(b, "b");
    expect(started).toEqual(["a", "b"]);
    expect(measured).toEqual([]);
    // No slot free, or held: it waits for the observers.
    ask(c, "c");
    expect(fake.watching(c)).toBe(true);
    const release = pacer.hold();
    ta.finished();
    ask(d, "d");
    expect(started).toEqual(["a", "b"]);
    fake.show(c, true, true);
    release();
    expect(started).toEqual(["a", "b", "c"]);
    expect(measured).toEqual([]);
  });

  it("passes over a picture that was near and scrolled away before its turn", () => {
    const { fake, started, ask, el } = setup(1);
    const a = ask("a");
    ask("b");
    ask("c");
    for (const n of ["a", "b", "c"]) fake.show(el(n), true);
    fake.show(el("b"), false);
    a.finished();
    expect(started).toEqual(["a", "c"]);
  });

  it("starts nothing while held, lets the loads under way end, and goes on once every hold is let go", () => {
    const { fake, pacer, started, ask, el } = setup(2);
    const a = ask("a", true);
    const release = pacer.hold();
    const again = pacer.hold();
    ask("b", true); // in view with a slot free, but held
    ask("c");
    fake.show(el("b"), true, true);
    fake.show(el("c"), true);
    a.finished(); // a slot frees up: still nothing starts
    expect(started).toEqual(["a"]);
    release();
    release(); // let go twice: counts once
    expect(started).toEqual(["a"]);
    again();
    expect(started).toEqual(["a", "b", "c"]);
  });

  it("watches each scroll container with its own observers", () => {
    const fake = fakeObservers();
    const roots: Element[] = [document.createElement("div"), document.createElement("div")];
    const pacer = picturePacer({
      observe: fake.observe,
      scrollRootOf: (el) => roots[Number((el as HTMLElement).dataset.root)]!,
      inView: () => false,
    });
    for (const r of ["0", "1", "0"]) {
      const el = document.createElement("div");
      el.dataset.root = r;
      pacer.request(el, () => undefined);
    }
    expect(fake.made.map((o) => [roots.indexOf(o.root!), o.margin])).toEqual([
      [0, "100% 0px"],
      [0, "0px"],
      [1, "100% 0px"],
      [1, "0px"],
    ]);
  });
});
