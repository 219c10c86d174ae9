// The browser integration's status, as the settings page shows it.
import * as api from "../../api/client";
import type { IntegrationStatus } from "../../api/types";
import type { AppStore } from "../store";

export function checkIntegration(store: AppStore): Promise<IntegrationStatus> {
  return api.checkIntegrationStatus((status) => store.set({ integrationStatus: status }));
}
