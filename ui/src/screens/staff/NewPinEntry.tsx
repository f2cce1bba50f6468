// Asks for a new PIN twice before handing it on.
import { useState } from "preact/hooks";
import { PinPad } from "../../components/PinPad";
import { errorText } from "../../lib/errors";

export function NewPinEntry({ label, onPin }: { label: string; onPin: (pin: string) => Promise<unknown> }) {
  const [first, setFirst] = useState<string | null>(null);
  const [error, setError] = useState("");

  const typed = async (pin: string) => {
    if (first === null) {
      setFirst(pin);
      setError("");
      return false;
    }
    if (pin !== first) {
      setFirst(null);
      setError("Those PINs don't match. Start again.");
      return false;
    }
    try {
      await onPin(pin);
    } catch (err) {
      setFirst(null);
      setError(errorText(err));
      return false;
    }
    return true;
  };

  return (
    <div class="stack center">
      <p class="pin-label">{first === null ? label : "Type the PIN again"}</p>
      <PinPad onComplete={typed} error={error} resetKey={first === null ? "first" : "again"} />
    </div>
  );
}
