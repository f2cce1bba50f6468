// The busy / error / retry states a screen's calls go through, overtaken runs included.
import { describe, expect, it } from "vitest";
import { actionReducer, IDLE, type ActionEvent, type ActionState } from "./action";

const play = (events: ActionEvent[], from: ActionState = IDLE) => events.reduce(actionReducer, from);

describe("action states", () => {
  const cases: [string, ActionEvent[], ActionState][] = [
    ["a run is busy until it answers", [{ type: "start", run: 1 }], { busy: true, error: "", run: 1 }],
    ["a good answer ends it", [{ type: "start", run: 1 }, { type: "done", run: 1 }], { busy: false, error: "", run: 1 }],
    [
      "a failure ends it with its text",
      [{ type: "start", run: 1 }, { type: "failed", run: 1, error: "No space left on the drive" }],
      { busy: false, error: "No space left on the drive", run: 1 },
    ],
    [
      "a retry clears the old failure while it runs",
      [{ type: "start", run: 1 }, { type: "failed", run: 1, error: "Offline" }, { type: "start", run: 2 }],
      { busy: true, error: "", run: 2 },
    ],
    [
      "an overtaken run's failure is dropped",
      [{ type: "start", run: 1 }, { type: "start", run: 2 }, { type: "failed", run: 1, error: "Offline" }],
      { busy: true, error: "", run: 2 },
    ],
    [
      "an overtaken run's answer does not end the newer one",
      [{ type: "start", run: 1 }, { type: "start", run: 2 }, { type: "done", run: 1 }],
      { busy: true, error: "", run: 2 },
    ],
    [
      "a late start of an older run is ignored",
      [{ type: "start", run: 2 }, { type: "done", run: 2 }, { type: "start", run: 1 }],
      { busy: false, error: "", run: 2 },
    ],
    [
      "a refusal overtakes a run in flight",
      [{ type: "start", run: 1 }, { type: "refuse", run: 2, error: "Choose the flash drive." }, { type: "failed", run: 1, error: "Offline" }],
      { busy: false, error: "Choose the flash drive.", run: 2 },
    ],
    [
      "clearing keeps the run",
      [{ type: "start", run: 1 }, { type: "failed", run: 1, error: "Offline" }, { type: "clear" }],
      { busy: false, error: "", run: 1 },
    ],
    ["a second answer of the same run changes nothing", [{ type: "start", run: 1 }, { type: "failed", run: 1, error: "x" }, { type: "done", run: 1 }], { busy: false, error: "x", run: 1 }],
  ];
  it.each(cases)("%s", (_name, events, expected) => {
    expect(play(events)).toEqual(expected);
  });

  it("answers the same state object when nothing changes, so nothing re-renders", () => {
    const done = play([{ type: "start", run: 1 }, { type: "done", run: 1 }]);
    expect(actionReducer(done, { type: "clear" })).toBe(done);
    expect(actionReducer(done, { type: "done", run: 1 })).toBe(done);
  });
});
