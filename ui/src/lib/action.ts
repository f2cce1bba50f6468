// One busy / error / retry state for a screen's calls to the native side: a pure reducer, and
// the hook that runs an action through it.
import { useCallback, useEffect, useReducer, useRef } from "preact/hooks";
import { errorText } from "./errors";

export interface ActionState {
  busy: boolean;
  error: string;
  // The run whose answer counts: an answer of an older, overtaken run changes nothing, so a slow
  // first load cannot overwrite what a retry already showed.
  run: number;
}

export type ActionEvent =
  | { type: "start"; run: number }
  | { type: "done"; run: number }
  | { type: "failed"; run: number; error: string }
  // A refusal found before anything was sent (a field left empty); it overtakes any run.
  | { type: "refuse"; run: number; error: string }
  | { type: "clear" };

export const IDLE: ActionState = { busy: false, error: "", run: 0 };

export function actionReducer(state: ActionState, event: ActionEvent): ActionState {
  switch (event.type) {
    case "start":
      return event.run > state.run ? { busy: true, error: "", run: event.run } : state;
    case "done":
      return event.run === state.run && state.busy ? { ...state, busy: false } : state;
    case "failed":
      return event.run === state.run && state.busy ? { ...state, busy: false, error: event.error } : state;
    case "refuse":
      return event.run > state.run ? { busy: false, error: event.error, run: event.run } : state;
    case "clear":
      return state.error === "" ? state : { ...state, error: "" };
  }
}

export interface Action {
  busy: boolean;
  error: string;
  // Runs the call; answers its value, or undefined when it failed (the error is then shown).
  run: <T>(call: () => Promise<T>) => Promise<T | undefined>;
  // Runs the last call again, as a "Try again" button does.
  retry: () => Promise<unknown>;
  refuse: (text: string) => void;
  clear: () => void;
}

export function useAction(): Action {
  const [state, dispatch] = useReducer(actionReducer, IDLE);
  const counter = useRef(0);
  const last = useRef<(() => Promise<unknown>) | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const send = useCallback((event: ActionEvent) => {
    if (live.current) dispatch(event);
  }, []);

  const run = useCallback(
    async <T,>(call: () => Promise<T>): Promise<T | undefined> => {
      last.current = call;
      const id = ++counter.current;
      send({ type: "start", run: id });
      try {
        const value = await call();
        send({ type: "done", run: id });
        return value;
      } catch (e) {
        send({ type: "failed", run: id, error: errorText(e) });
        return undefined;
      }
    },
    [send],
  );

  const retry = useCallback(() => (last.current ? run(last.current) : Promise.resolve(undefined)), [run]);
  const refuse = useCallback(
    (text: string) => {
      send({ type: "refuse", run: ++counter.current, error: text });
    },
    [send],
  );
  const clear = useCallback(() => send({ type: "clear" }), [send]);

  return { busy: state.busy, error: state.error, run, retry, refuse, clear };
}
