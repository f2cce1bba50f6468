// Restarting the program: this run ends and a new one starts in its place. The window goes with
// the run, but a page the program serves to a browser stays open, so it waits for the new run
// to answer and then loads itself afresh, landing where the new run starts (the sign-in of a
// restored shop, say).
import { api } from "./api";

export interface RestartWatch {
  status: () => Promise<{ set_up: boolean }>;
  pause: (ms: number) => Promise<void>;
  reload: () => void;
}

const browserWatch: RestartWatch = {
  status: () => api.status(),
  pause: (ms) => new Promise((done) => setTimeout(done, ms)),
  reload: () => window.location.reload(),
};

export const RESTART_POLL_MS = 500;

// The old run stops answering once it has the request; an answer after that, or one that shows
// a shop where the old run had none, comes from the new run. Only a restart from a shop not yet
// set up (a restore at set-up) can be told apart before the old run stops answering.
export async function reloadWhenRestarted(watch: RestartWatch = browserWatch): Promise<void> {
  let gone = false;
  for (;;) {
    await watch.pause(RESTART_POLL_MS);
    try {
      const s = await watch.status();
      if (s.set_up || gone) break;
    } catch {
      gone = true;
    }
  }
  watch.reload();
}

// Asks for the restart without waiting for an answer (there is none) and reloads the page once
// the new run answers.
export function restartAndReload(watch: RestartWatch = browserWatch): Promise<void> {
  api.restartApp().catch(() => {});
  return reloadWhenRestarted(watch);
}
