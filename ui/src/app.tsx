// The whole interface: the status gate decides between set-up, sign-in and the signed-in frame.
import { StatusGate } from "./shell/StatusGate";

export function App() {
  return <StatusGate />;
}
