import { useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent } from "react";
import { ImageIcon } from "lucide-react";
import { countPhrase } from "../../components/counts";
import { useWindowWidth } from "../../components/useWindowWidth";
import { NibbetCard, type CardItem } from "./Card";
import { GalleryBoxesContext } from "./GalleryCanvas";
import { GALLERY_MIN_HEIGHT, NARROW_GALLERY_WIDTH, columnCount, shownLayout, type Density } from "./layout";
import { cardAtTop, cardBox, layoutGallery, screenOrder, visibleLanes, type Band, type GalleryLayout } from "./layoutModel";
import { ScrollMotionContext, scrollMotionTracker, type ScrollMotionTracker } from "./scrollMotion";
import "./gallery.css";

// One style object per card position (tops and heights repeat in a long
// list): a memoised card then sees equal props on every render, so appending
// a page or scrolling renders only the cards that come into the page.
const styles = new Map<string, CSSProperties>();
// A height of 0 leaves the height out (a slot takes its card's).
function positionStyle(top: number, height: number, column: number | null): CSSProperties {
  const key = `${top}:${height}:${column ?? ""}`;
  let style = styles.get(key);
  if (!style) {
    style = height > 0 ? { top, height } : { top };
    if (column !== null) style.left = `calc(${column} * (100% + var(--gallery-gap)) / var(--columns))`;
    styles.set(key, style);
  }
  return style;
}


// The element whose scrolling moves the gallery: its canvas, or the window.
function scrollRoot(el: Element): HTMLElement | null {
  for (let node = el.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll" || overflow === "overlay") return node;
  }
  return null;
}

export interface GalleryProps<T extends CardItem> {
  items: readonly T[];
  folderNameOf: (item: T) => string;
  density: Density;
  layout: string;
  resultCount?: number;
  selectedIds: readonly string[];
  onOpen: (item: T) => void;
  onToggle: (item: T) => void;
  onContextMenu?: (item: T, e: MouseEvent<HTMLElement>) => void;
  /** Moves on when the items are another list (a new query), not the same one reloaded. */
  listGeneration?: number;
  /** Loads every item of the list that is not loaded yet (End goes to the end). */
  onLoadAll?: (() => Promise<void>) | undefined;
  /** The keyboard moved the focus to this card by a page, Home or End. */
  onKeyboardMove?: (item: T) => void;
}

// The card the user's place is kept by, and how far below the view's top it
// stood; the list it stood in finds its nearest successor when it goes.
interface Anchor {
  generation: number | undefined;
  id: string;
  index: number;
  items: readonly CardItem[];
  offset: number;
}

type PageKey = "PageDown" | "PageUp" | "Home" | "End";
const PAGE_KEYS: ReadonlySet<string> = new Set(["PageDown", "PageUp", "Home", "End"]);
// A page moves by most of the view, as the browser's own Page Down does, so
// the cards at its edge stay in sight.
const PAGE_STEP = 0.875;

interface View {
  root: HTMLElement | null;
  top: number;
  height: number;
}

export function Gallery<T extends CardItem>(props: GalleryProps<T>) {
  const { items, density, selectedIds } = props;
  const windowWidth = useWindowWidth();
  const ref = useRef<HTMLDivElement>(null);
  // The gallery's width, and the band of it near the viewport: until
  // measured, the first screens; null while nothing is laid out (then every
  // card is in the page).
  const [width, setWidth] = useState<number | null>(null);
  const [band, setBand] = useState<Band | null>(() => ({ top: -window.innerHeight, bottom: 2 * window.innerHeight }));
  // The card last focused stays in the page, so the keyboard keeps its place
  // (and the detail view can hand the focus back) when it scrolls away.
  const [focusedId, setFocusedId] = useState<string | null>(null);

  const layout = shownLayout(props.layout);
  const columns = columnCount(density, windowWidth);
  const narrow = windowWidth <= NARROW_GALLERY_WIDTH;
  const minHeight = GALLERY_MIN_HEIGHT[density];
  // An appended page extends the last layout instead of laying out every card again.
  const lastModel = useRef<GalleryLayout | null>(null);
  const model = useMemo(
    () => layoutGallery({ count: items.length, layout, density, columns, width: width ?? 0, narrow }, lastModel.current),
    [items.length, layout, density, columns, width, narrow],
  );
  lastModel.current = model;
  // The rubber band's order, sorted only when a rubber band asks for it.
  const screenRef = useRef<{ model: GalleryLayout; order: Int32Array } | null>(null);
  const screenOf = useCallback((m: GalleryLayout) => {
    if (screenRef.current?.model !== m) screenRef.current = { model: m, order: screenOrder(m) };
    return screenRef.current.order;
  }, []);
  const indexById = useMemo(() => lazyIndex(items), [items]);
  const generation = props.listGeneration;
  const modelRef = useRef({ model, items, indexById, generation });
  modelRef.current = { model, items, indexById, generation };
  // Found once per gallery element: a style lookup up the tree on every
  // scroll event would cost more than the window saves.
  const rootRef = useRef<HTMLElement | null | undefined>(undefined);
  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const own = el.getBoundingClientRect();
    const w = own.width;
    setWidth((old) => (old === w ? old : w));
    if (w === 0) {
      setBand(null);
      return;
    }
    if (rootRef.current === undefined) rootRef.current = scrollRoot(el);
    const root = rootRef.current;
    let viewTop: number;
    let viewHeight: number;
    if (root) {
      viewTop = root.getBoundingClientRect().top + root.clientTop - own.top;
      viewHeight = root.clientHeight;
    } else {
      viewTop = -own.top;
      viewHeight = window.innerHeight;
    }
    // About a viewport above and below; moved only once the viewport has
    // come within half of that of the band's edge.
    const overscan = Math.max(viewHeight, 200);
    setBand((old) =>
      old && old.top <= viewTop - overscan / 2 && old.bottom >= viewTop + viewHeight + overscan / 2
        ? old
        : { top: viewTop - overscan, bottom: viewTop + viewHeight + overscan },
    );
  }, []);

  // The view in the gallery's own coordinates.
  const view = useCallback((): View | null => {
    const el = ref.current;
    if (!el) return null;
    if (rootRef.current === undefined) rootRef.current = scrollRoot(el);
    const root = rootRef.current;
    const own = el.getBoundingClientRect();
    if (root) return { root, top: root.getBoundingClientRect().top + root.clientTop - own.top, height: root.clientHeight };
    return { root: null, top: -own.top, height: window.innerHeight };
  }, []);

  // The user's place: the focused card while it is in view, else the card at
  // the top of the view; none while the gallery's top is in view (there
  // the first cards are the place, whatever comes in front).
  const anchorRef = useRef<Anchor | null>(null);
  const recordAnchor = useCallback(() => {
    const v = view();
    const { model: m, items: list, indexById: byId, generation: g } = modelRef.current;
    if (!v || m.count === 0 || m.width === 0 || v.top <= 0) {
      anchorRef.current = null;
      return;
    }
    let index = -1;
    const active = document.activeElement;
    const focused =
      active instanceof Element && ref.current?.contains(active)
        ? active.closest<HTMLElement>(".nibbet-card")?.dataset.nibbetId
        : undefined;
    if (focused !== undefined) {
      const i = byId(focused);
      if (i >= 0 && m.top[i]! < v.top + v.height && m.top[i]! + m.cardHeight[i]! > v.top) index = i;
    }
    // A card that starts in view: one cut by the top edge could leave the
    // view when a new density makes it shorter.
    if (index < 0) index = cardAtTop(m, v.top, true);
    if (index < 0) index = cardAtTop(m, v.top);
    anchorRef.current =
      index < 0 ? null : { generation: g, id: list[index]!.id, index, items: list, offset: m.top[index]! - v.top };
  }, [view]);

  // A new list or a new layout (a refresh, a removed card, another density,
  // layout or width) puts the anchor card back where it stood in the view;
  // when it went, the nearest card after it that stayed takes its place.
  useLayoutEffect(() => {
    const a = anchorRef.current;
    // A new query's list starts where the canvas puts it.
    if (a && a.generation === modelRef.current.generation) {
      const { model: m, indexById: byId } = modelRef.current;
      // Where it stood, unless cards before it came or went.
      let index = modelRef.current.items[a.index]?.id === a.id ? a.index : byId(a.id);
      for (let i = a.index + 1; index < 0 && i < a.items.length; i++) index = byId(a.items[i]!.id);
      for (let i = a.index - 1; index < 0 && i >= 0; i--) index = byId(a.items[i]!.id);
      const v = index >= 0 && m.width > 0 ? view() : null;
      if (v) {
        const delta = m.top[index]! - a.offset - v.top;
        if (Math.abs(delta) >= 1) {
          if (v.root) v.root.scrollTop += delta;
          else window.scrollBy(0, delta);
        }
      }
    }
    recordAnchor();
  }, [model, items, view, recordAnchor]);

  // After every render: the page above the gallery may have changed height.
  useLayoutEffect(() => measure());

  // Page Down, Page Up, Home and End scroll the view and take the focus
  // along to a card in it, so Tab and Enter go on from what the user sees.
  // End first loads the rest of the list: its end, not that of the pages so far.
  const [pendingKey, setPendingKey] = useState<{ key: PageKey } | null>(null);
  const [focusTarget, setFocusTarget] = useState<string | null>(null);
  const onLoadAll = props.onLoadAll;
  const onKeyboardMove = props.onKeyboardMove;
  const pageKey = useCallback(
    (key: PageKey) => {
      if (key === "End" && onLoadAll) {
        void onLoadAll().finally(() => setPendingKey({ key }));
      } else {
        setPendingKey({ key });
      }
    },
    [onLoadAll],
  );
  useLayoutEffect(() => {
    if (!pendingKey) return;
    setPendingKey(null);
    const v = view();
    const { model: m, items: list } = modelRef.current;
    if (!v || m.count === 0) return;
    const scrollTo = (y: number) => {
      if (v.root) v.root.scrollTop = y;
      else window.scrollTo(0, y);
    };
    const scrolled = v.root ? v.root.scrollTop : window.scrollY;
    let index: number;
    switch (pendingKey.key) {
      case "Home":
        scrollTo(0);
        index = 0;
        break;
      case "End":
        scrollTo(scrolled + m.height + v.height);
        index = m.count - 1;
        break;
      default: {
        const step = Math.max(1, Math.round(v.height * PAGE_STEP));
        scrollTo(scrolled + (pendingKey.key === "PageDown" ? step : -step));
        const after = view();
        const top = after ? after.top : v.top;
        index = cardAtTop(m, Math.max(0, top), true);
        if (index < 0) index = cardAtTop(m, Math.max(0, top));
      }
    }
    if (index < 0) return;
    const item = list[index]!;
    setFocusedId(item.id);
    setFocusTarget(item.id);
    onKeyboardMove?.(item);
  }, [pendingKey, view, onKeyboardMove]);
  // Once the card is in the page.
  useLayoutEffect(() => {
    if (focusTarget === null) return;
    const el = ref.current?.querySelector<HTMLElement>(`.nibbet-card[data-nibbet-id="${CSS.escape(focusTarget)}"] .nibbet-card-button`);
    if (!el) return;
    setFocusTarget(null);
    el.focus({ preventScroll: true });
    el.scrollIntoView({ block: "nearest" });
    recordAnchor();
  }, [focusTarget, recordAnchor]);

  const motionRef = useRef<ScrollMotionTracker | null>(null);
  const motion = (motionRef.current ??= scrollMotionTracker());
  useEffect(() => () => motion.dispose(), [motion]);

  const empty = items.length === 0;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = (rootRef.current = scrollRoot(el));
    const target: HTMLElement | Window = root ?? window;
    const scrolled = () => {
      if (root) motion.observe(root.scrollTop, root.clientHeight, performance.now());
      else motion.observe(window.scrollY, window.innerHeight, performance.now());
      measure();
      recordAnchor();
    };
    target.addEventListener("scroll", scrolled, { passive: true });
    window.addEventListener("resize", measure);
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => measure());
    resize?.observe(el);
    if (root) resize?.observe(root);
    return () => {
      target.removeEventListener("scroll", scrolled);
      window.removeEventListener("resize", measure);
      resize?.disconnect();
      rootRef.current = undefined;
    };
  }, [measure, recordAnchor, empty, motion]);

  // The rubber band hits cards by their boxes in the model, in the page or not.
  const boxes = useContext(GalleryBoxesContext);
  useLayoutEffect(() => {
    if (!boxes) return;
    return boxes.register(() => {
      const el = ref.current;
      if (!el) return [];
      const { model: m, items: list } = modelRef.current;
      const order = screenOf(m);
      const own = el.getBoundingClientRect();
      // In screen order already, which the rubber band's sort then keeps cheaply.
      return Array.from(order, (i) => {
        const b = cardBox(m, i);
        return {
          id: list[i]!.id,
          box: { left: own.left + b.left, top: own.top + b.top, right: own.left + b.right, bottom: own.top + b.bottom },
        };
      });
    });
  }, [boxes, screenOf]);

  if (empty) {
    return (
      <div className="gallery-empty" role="status">
        <ImageIcon size={28} aria-hidden="true" />
        <strong>No Frames yet</strong>
        <span>Import an image or save one from Capture Mode.</span>
      </div>
    );
  }

  const selected = new Set(selectedIds);
  const n = props.resultCount ?? items.length;
  const columnsLayout = layout === "masonry" && !narrow;
  const card = (index: number, style: CSSProperties) => {
    const item = items[index]!;
    return (
      <NibbetCard
        key={item.id}
        item={item}
        folderName={props.folderNameOf(item)}
        selected={selected.has(item.id)}
        style={style}
        onOpen={props.onOpen as (item: CardItem) => void}
        onToggle={props.onToggle as (item: CardItem) => void}
        onContextMenu={props.onContextMenu as ((item: CardItem, e: MouseEvent<HTMLElement>) => void) | undefined}
      />
    );
  };
  const placed = (index: number) => {
    const top = model.top[index]!;
    const height = model.cardHeight[index]!;
    if (columnsLayout) return card(index, positionStyle(top, height, null));
    if (layout === "grid") return card(index, positionStyle(top, height, model.column[index]!));
    // Balanced columns move every card when a page is appended: the card
    // stands in a slot that moves, so the memoised card itself does not render.
    return (
      <div key={items[index]!.id} className="gallery-slot" role="none" style={positionStyle(top, 0, model.column[index]!)}>
        {card(index, heightStyle(height))}
      </div>
    );
  };

  // Per lane, the cards in the band, with the kept ones (the focused card, a
  // single selection the arrow keys step from) in their document order.
  const kept = [focusedId, focusTarget, selectedIds.length === 1 ? selectedIds[0]! : null]
    .map((id) => (id === null ? -1 : indexById(id)))
    .filter((i) => i >= 0);
  const lanes = visibleLanes(model, band, kept, layout === "grid");

  const common = {
    ref,
    className: `gallery gallery-${layout}${narrow ? " gallery-narrow" : ""}`,
    role: "list",
    "aria-label": countPhrase(n, "Frame"),
    "data-density": density,
    "data-layout": layout,
    onFocus: (e: { target: EventTarget }) => {
      const id = e.target instanceof Element ? e.target.closest<HTMLElement>(".nibbet-card")?.dataset.nibbetId : undefined;
      if (id !== undefined && id !== focusedId) setFocusedId(id);
      recordAnchor();
    },
    onKeyDown: (e: KeyboardEvent<HTMLDivElement>) => {
      if (!PAGE_KEYS.has(e.key) || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (!(e.target instanceof Element) || !e.target.closest(".nibbet-card")) return;
      e.preventDefault();
      pageKey(e.key as PageKey);
    },
  };
  if (columnsLayout) {
    return (
      <ScrollMotionContext.Provider value={motion}>
        <div {...common} style={{ minHeight, "--columns": columns } as CSSProperties}>
          {lanes.map((lane, c) => (
            <div className="gallery-column" key={c} role="presentation" style={columnStyle(laneHeight(model, c))}>
              {lane.map(placed)}
            </div>
          ))}
        </div>
      </ScrollMotionContext.Provider>
    );
  }
  return (
    <ScrollMotionContext.Provider value={motion}>
      <div {...common} style={{ minHeight, height: model.height, "--columns": columns } as CSSProperties}>
        {lanes.flat().map(placed)}
      </div>
    </ScrollMotionContext.Provider>
  );
}

// An item's index by id, -1 when it is not in the list. The map is built on
// the first lookup: most lists (every appended page makes one) are never asked.
function lazyIndex(items: readonly CardItem[]): (id: string) => number {
  let map: Map<string, number> | null = null;
  return (id) => (map ??= new Map(items.map((item, i) => [item.id, i]))).get(id) ?? -1;
}

const heightStyles = new Map<number, CSSProperties>();
function heightStyle(height: number): CSSProperties {
  let style = heightStyles.get(height);
  if (!style) heightStyles.set(height, (style = { height }));
  return style;
}

const columnStyles = new Map<number, CSSProperties>();
function columnStyle(height: number): CSSProperties {
  let style = columnStyles.get(height);
  if (!style) columnStyles.set(height, (style = { height }));
  return style;
}

function laneHeight(model: GalleryLayout, lane: number): number {
  const cards = model.lanes[lane]!;
  if (cards.length === 0) return 0;
  const last = cards[cards.length - 1]!;
  return model.top[last]! + model.cardHeight[last]!;
}
