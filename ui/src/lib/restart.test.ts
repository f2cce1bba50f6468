// Waiting out a restart: the page reloads only once the new run answers.
import { describe, expect, it } from "vitest";
import { reloadWhenRestarted } from "./restart";

type Answer = "old" | "down" | "new-set-up" | "new-not-set-up";

describe("reloading after a restart", () => {
  it("reloads on the first answer of the new run, never on the old run's", async () => {
    const cases: [Answer[], number][] = [
      // The old run answers until it takes the request, then nothing answers, then the new run.
      [["old", "old", "down", "down", "new-set-up"], 5],
      // A restored shop tells the new run apart even when no failure was seen.
      [["old", "new-set-up"], 2],
      // A new run without a shop (a restore that did not take) still gets the page reloaded.
      [["down", "new-not-set-up"], 2],
    ];
    for (const [answers, polls] of cases) {
      let asked = 0;
      let reloadedAfter = -1;
      await reloadWhenRestarted({
        status: async () => {
          const a = answers[asked++];
          if (a === undefined) throw new Error("asked after the reload should have come");
          if (a === "down") throw new TypeError("Failed to fetch");
          return { set_up: a === "new-set-up" };
        },
        pause: async () => {},
        reload: () => (reloadedAfter = asked),
      });
      expect(reloadedAfter, answers.join(",")).toBe(polls);
    }
  });
});
