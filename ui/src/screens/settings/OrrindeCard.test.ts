import { describe, expect, it } from "vitest";
import type { AgentUpdate } from "../../lib/generated/contract";
import { ageText, goesText, stateBadge, updateText } from "./OrrindeCard";

describe("the Orrinde card's words", () => {
  it("names each connection state with its badge and tone", () => {
    const table: [string, string, string][] = [
      ["connected", "CONNECTED", "mint"],
      ["never_connected", "NOT YET CONNECTED", "plain"],
      ["something_new", "NOT YET CONNECTED", "plain"],
      ["offline", "NO INTERNET", "amber"],
      ["disconnected", "NEEDS RECONNECT", "coral"],
      ["off", "SWITCHED OFF", "plain"],
    ];
    for (const [state, text, tone] of table) expect(stateBadge(state), state).toEqual([text, tone]);
  });

  it("tells when a help request goes", () => {
    const table: [unknown, string][] = [
      ["now", "Sent to Orrinde Paxwell."],
      ["next", "It goes with the next check-in, within 5 minutes."],
      ["online", "It goes as soon as this computer is back on the internet."],
      ["off", "It waits here until Connect to Orrinde is switched on."],
      ["later", "Sent."],
      [undefined, "Sent."],
    ];
    for (const [goes, text] of table) expect(goesText(goes), String(goes)).toBe(text);
  });

  it("tells the update the agent works on", () => {
    const table: [AgentUpdate, string | null][] = [
      [{ stage: "none" }, null],
      [{ stage: "downloading", version: "1.2.0", rollback: false, done: 256, total: 1024, notes: "", waiting: null }, "Downloading 1.2.0 (25%)"],
      [
        { stage: "downloading", version: "1.2.0", rollback: false, done: 0, total: 0, notes: "", waiting: "HTTP 503: trying again soon" },
        "Downloading 1.2.0: HTTP 503: trying again soon",
      ],
      [{ stage: "downloading", version: "1.0.9", rollback: true, done: 1, total: 2, notes: "", waiting: null }, "Going back to 1.0.9 (50%)"],
      [{ stage: "ready", version: "1.2.0", rollback: false, notes: "", changes_database: true }, "1.2.0 ready to install"],
      [{ stage: "failed", version: "1.2.0", reason: "the download doesn't match its signature" }, "1.2.0 failed: the download doesn't match its signature"],
    ];
    for (const [update, text] of table) expect(updateText(update), update.stage).toBe(text);
  });

  it("tells the age of the last check-in", () => {
    const now = Date.parse("2026-03-05T12:00:00Z");
    const table: [string, string][] = [
      ["2026-03-05T11:59:01Z", "just now"],
      ["2026-03-05T11:59:00Z", "1 min ago"],
      ["2026-03-05T11:00:01Z", "59 min ago"],
      ["2026-03-05T11:00:00Z", "1 h ago"],
      ["2026-03-04T12:00:01Z", "23 h ago"],
    ];
    for (const [at, text] of table) expect(ageText(at, now), at).toBe(text);
    expect(ageText("2026-03-01T09:05:00Z", now)).toMatch(/^1 Mar.* \d\d:\d\d$/);
  });
});
