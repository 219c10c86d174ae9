import { lazy, useState, type ComponentType, type JSX } from "react";

// A view whose code is loaded apart from the first screen's. Until its code
// is there it renders nothing (the Suspense boundary around it shows
// nothing); `preload` fetches it ahead of need, and a view whose code has
// arrived renders at once, without a round through Suspense.
export interface LazyView<P extends object> {
  (props: P): JSX.Element;
  preload(): Promise<unknown>;
}

export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const fetch = () =>
    (pending ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        // A failed fetch (the page is going away) may be tried again.
        pending = null;
        throw error;
      },
    ));
  const Suspending = lazy(() => fetch().then((component) => ({ default: component })));
  const View = (props: P) => {
    // Chosen once per mount: switching the component type would mount the view afresh.
    const [Component] = useState<ComponentType<P>>(() => loaded ?? Suspending);
    return <Component {...props} />;
  };
  View.preload = fetch;
  return View;
}
