// Every screen of the front end, in tab order. A new screen is a folder here plus one entry.
import type { Route } from "../router/router";
import { homeScreen } from "./home/home";

export const routes: Route[] = [{ id: "home", titleKey: "nav.home", screen: homeScreen }];
