// The farm screen's changes of role and settings, made one after another. The native side runs
// each command on a pool of its own, so a save still on its way when a role button is pressed
// could land after the role change and, carrying the role read before it, undo it.
import type { Bridge } from "../../bridge/bridge";
import {
  disableRenderFarm,
  enableRenderFarm,
  getFarmConfig,
  setFarmConfig,
  type FarmMode,
  type RenderFarmConfig,
} from "../../bridge/commands";

export class FarmChanges {
  private last: Promise<unknown> = Promise.resolve();

  constructor(private readonly b?: Bridge) {}

  enable(mode: FarmMode): Promise<null> {
    return this.inTurn(() => enableRenderFarm(mode, this.b));
  }

  disable(): Promise<null> {
    return this.inTurn(() => disableRenderFarm(this.b));
  }

  // Enabled and mode are the role buttons' to change: the save sends them as the station has
  // them once the changes before it are made. `clearKey` takes the cluster key away.
  save(form: RenderFarmConfig, clearKey = false): Promise<null> {
    return this.inTurn(async () => {
      const current = await getFarmConfig(this.b);
      return setFarmConfig(
        { ...form, psk: clearKey ? null : form.psk, enabled: current.enabled, mode: current.mode },
        this.b,
      );
    });
  }

  private inTurn<T>(change: () => Promise<T>): Promise<T> {
    const run = this.last.then(change, change);
    this.last = run.catch(() => undefined);
    return run;
  }
}
