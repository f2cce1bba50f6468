import { describe, expect, it } from "vitest";
import { downloadingLine, failedLine, noUpdateLine, updateTitle, type UpdateStatusReply } from "./updatesText";

const base: UpdateStatusReply = {
  stage: "none", version: null, notes: "", changesDatabase: false, rollback: false, done: 0, total: 0,
  reason: null, fromMainComputer: false, cannot: null, running: "1.1.0",
};

describe("the Updates card's texts", () => {
  it("names the stage, the source, the progress and what it waits for", () => {
    const cases: [Partial<UpdateStatusReply>, (s: UpdateStatusReply) => string, string][] = [
      [{}, noUpdateLine, "Vantolo 1.1.0: no update waiting."],
      [{ stage: "ready", version: "1.2.0" }, updateTitle, "Update available: Vantolo 1.2.0"],
      [{ stage: "ready", version: "1.0.9", rollback: true }, updateTitle, "Go back to Vantolo 1.0.9"],
      [{ stage: "downloading", version: "1.2.0" }, updateTitle, "Vantolo 1.2.0"],
      [{ stage: "downloading", done: 26_214_400, total: 52_428_800 }, downloadingLine,
        "Getting it from Orrinde: 25.0 MB of 50.0 MB. Vantolo works as normal meanwhile."],
      [{ stage: "downloading", fromMainComputer: true, reason: "Connect to Orrinde is switched off" }, downloadingLine,
        "Getting it from the main computer. Waiting: Connect to Orrinde is switched off."],
      [{ stage: "failed", reason: "the file's sha256 doesn't match" }, failedLine,
        "The update didn't arrive whole (the file's sha256 doesn't match). It is tried again by itself."],
    ];
    for (const [over, text, want] of cases) expect(text({ ...base, ...over })).toBe(want);
  });
});
