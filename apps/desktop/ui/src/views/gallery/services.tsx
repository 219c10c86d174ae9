import { createContext, useContext } from "react";
import type { AssetItem, AssetSource, SourcePurpose } from "./assetSources";

// What every picture of the interface needs: the sources of an item and the
// fallback through the native side. The application root provides it; cards,
// collages, trash rows and the detail view read it.
export interface ImageServices {
  sourcesFor(item: AssetItem, purpose: SourcePurpose): AssetSource[];
  fallback?: (relativePath: string) => Promise<string | undefined>;
}

const fallbackServices: ImageServices = { sourcesFor: () => [] };

export const ImageServicesContext = createContext<ImageServices>(fallbackServices);

export function useImageServices(): ImageServices {
  return useContext(ImageServicesContext);
}
