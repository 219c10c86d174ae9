import { useEffect, useState } from "react";

// The width breakpoints of the layout (960 px, 1080 px) are read in code as
// well as in CSS, because column counts and masonry deals depend on them.
export function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}
