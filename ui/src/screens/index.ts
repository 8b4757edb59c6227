// Every screen of the front end, in tab order. A new screen is a folder here plus one entry.
import type { Route } from "../router/router";
import { cardsScreen } from "./cards/cards";
import { channelsScreen } from "./channels/channels";
import { clipsScreen } from "./clips/clips";
import { cloudScreen } from "./cloud/cloud";
import { deliverScreen } from "./deliver/deliver";
import { homeScreen } from "./home/home";
import { jobsScreen } from "./jobs/jobs";
import { offloadScreen } from "./offload/offload";
import { portalScreen } from "./portal/portal";
import { processingScreen } from "./processing/processing";
import { qcScreen } from "./qc/qc";
import { reportsScreen } from "./reports/reports";
import { workflowsScreen } from "./workflows/workflows";
import { schemasScreen } from "./schemas/schemas";
import { farmScreen } from "./farm/farm";
import { pluginsScreen } from "./plugins/plugins";
import { integrationsScreen } from "./integrations/integrations";
import { exportScreen } from "./export/export";

export const routes: Route[] = [
  { id: "home", titleKey: "nav.home", screen: homeScreen },
  { id: "cards", titleKey: "nav.cards", screen: cardsScreen },
  { id: "offload", titleKey: "nav.offload", screen: offloadScreen },
  { id: "clips", titleKey: "nav.clips", screen: clipsScreen },
  { id: "jobs", titleKey: "nav.jobs", screen: jobsScreen },
  { id: "reports", titleKey: "nav.reports", screen: reportsScreen },
  { id: "processing", titleKey: "nav.processing", screen: processingScreen },
  { id: "workflows", titleKey: "nav.workflows", screen: workflowsScreen },
  { id: "qc", titleKey: "nav.qc", screen: qcScreen },
  { id: "cloud", titleKey: "nav.cloud", screen: cloudScreen },
  { id: "channels", titleKey: "nav.channels", screen: channelsScreen },
  { id: "schemas", titleKey: "nav.schemas", screen: schemasScreen },
  { id: "plugins", titleKey: "nav.plugins", screen: pluginsScreen },
  // Enterprise screens, listed only in the "enterprise" mode, after the day's work.
  { id: "deliver", titleKey: "nav.deliver", screen: deliverScreen, enterprise: true },
  { id: "farm", titleKey: "nav.farm", screen: farmScreen, enterprise: true },
  { id: "portal", titleKey: "nav.portal", screen: portalScreen, enterprise: true },
  { id: "integrations", titleKey: "nav.integrations", screen: integrationsScreen, enterprise: true },
  { id: "export", titleKey: "nav.export", screen: exportScreen, enterprise: true },
];
