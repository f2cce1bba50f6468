// The batched picture fetch: many thumbnails, one call; answers cached by item and version.
import { describe, expect, it } from "vitest";
import { BATCH_SIZE, makePhotoQueue } from "./photos";

function setup(answer: (ids: string[]) => Promise<Record<string, unknown>>) {
  const calls: string[][] = [];
  const timers: (() => void)[] = [];
  const queue = makePhotoQueue(
    (ids) => {
      calls.push(ids);
      return answer(ids);
    },
    (fn) => {
      timers.push(fn);
      return () => timers.splice(timers.indexOf(fn), 1);
    },
  );
  return { queue, calls, timers };
}

describe("item pictures", () => {
  it("sends what gathered in one call and keeps the answers under item and version", async () => {
    const { queue, calls, timers } = setup(async () => ({ a: "data:a" }));
    const got: (string | null)[] = [];
    const done = new Promise<void>((resolve) => {
      queue.request("a", "v1", (u) => got.push(u));
      queue.request("b", "v1", (u) => got.push(u));
      queue.request("a", "v1", (u) => {
        got.push(u);
        resolve();
      });
    });
    expect(calls).toEqual([]);
    expect(timers).toHaveLength(1);
    timers[0]();
    await done;
    expect(calls).toEqual([["a", "b"]]);
    expect(got).toEqual(["data:a", null, "data:a"]);
    expect(queue.cached("a", "v1")).toBe("data:a");
    expect(queue.cached("a", "v2")).toBeUndefined();
  });

  it("sends at once when the batch is full, and answers nothing when the call fails", async () => {
    const { queue, calls, timers } = setup(() => Promise.reject(new Error("down")));
    const answers: (string | null)[] = [];
    const all = new Promise<void>((resolve) => {
      for (let i = 0; i < BATCH_SIZE; i++) {
        queue.request(`i${i}`, "v", (u) => {
          if (answers.push(u) === BATCH_SIZE) resolve();
        });
      }
    });
    expect(calls).toHaveLength(1);
    expect(calls[0]).toHaveLength(BATCH_SIZE);
    expect(timers).toHaveLength(0);
    await all;
    expect(answers.every((a) => a === null)).toBe(true);
  });
});
