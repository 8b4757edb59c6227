// Tab layout with hash routes: each screen registers itself once; later screens add a route.
import type { MessageKey } from "../i18n/i18n";

export interface Screen {
  // Builds the screen's element; `dispose` runs when another screen replaces it.
  mount(): { element: HTMLElement; dispose?: () => void };
}

export interface Route {
  id: string;
  titleKey: MessageKey;
  screen: Screen;
  // Shown only under the "enterprise" interface mode.
  enterprise?: boolean;
}

// A route the interface mode hides is not shown by its address either: the first route is.
export function routeFromHash(routes: readonly Route[], hash: string, shown: (r: Route) => boolean = () => true): Route | undefined {
  const id = hash.replace(/^#\/?/, "");
  return routes.find((r) => r.id === id && shown(r)) ?? routes[0];
}

export class Router {
  private disposeCurrent?: () => void;
  private currentId?: string;

  constructor(
    private readonly routes: readonly Route[],
    private readonly outlet: HTMLElement,
    private readonly onChange: (route: Route) => void = () => {},
    private readonly shown: (route: Route) => boolean = () => true,
  ) {}

  start(): void {
    window.addEventListener("hashchange", () => this.show(location.hash));
    this.show(location.hash);
  }

  // Re-mounts the current screen (after a language change).
  refresh(): void {
    this.currentId = undefined;
    this.show(location.hash);
  }

  private show(hash: string): void {
    const route = routeFromHash(this.routes, hash, this.shown);
    if (!route || route.id === this.currentId) return;
    this.disposeCurrent?.();
    const { element, dispose } = route.screen.mount();
    this.outlet.replaceChildren(element);
    this.disposeCurrent = dispose;
    this.currentId = route.id;
    this.onChange(route);
  }
}
