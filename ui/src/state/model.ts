// What a screen's state object shares: listeners told of every change, and one way to run a
// native change whose failure becomes the page's error line.
import { errorText } from "../bridge/bridge";

export abstract class ScreenModel {
  error?: string;
  private readonly listeners = new Set<() => void>();

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  protected changed(): void {
    for (const fn of this.listeners) fn();
  }

  protected async act(work: () => Promise<void>): Promise<boolean> {
    this.error = undefined;
    try {
      await work();
      return true;
    } catch (reason) {
      this.error = errorText(reason);
      return false;
    } finally {
      this.changed();
    }
  }
}
