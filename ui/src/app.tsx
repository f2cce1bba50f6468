// The first screen: asks the program for its status and shows the answer as plain text.
import { useEffect, useState } from "preact/hooks";

type State =
  | { kind: "waiting" }
  | { kind: "no-bridge" }
  | { kind: "answer"; text: string }
  | { kind: "failed"; text: string };

function describe(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

export function App() {
  const [state, setState] = useState<State>({ kind: "waiting" });

  useEffect(() => {
    const bridge = window.__VANTOLO_IPC__;
    if (!bridge) {
      setState({ kind: "no-bridge" });
      return;
    }
    bridge.invoke("app_status", {}, {}).then(
      (value) => setState({ kind: "answer", text: describe(value) }),
      (error) => setState({ kind: "failed", text: describe(error) }),
    );
  }, []);

  return (
    <main class="shell">
      <h1>Vantolo</h1>
      {state.kind === "waiting" && <p class="muted">Starting…</p>}
      {state.kind === "no-bridge" && (
        <p class="muted">Open Vantolo from its window, or from the address it printed when it started.</p>
      )}
      {state.kind === "answer" && <pre id="status">{state.text}</pre>}
      {state.kind === "failed" && (
        <pre id="status" class="error">
          {state.text}
        </pre>
      )}
    </main>
  );
}
