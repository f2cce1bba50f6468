// The camera readers as screens import them: each part loads the reader module (and, when it
// starts reading, the barcode or QR decoder) as a chunk of its own the first time it is shown,
// so the first page carries none of it.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { JoinLink } from "../lib/codes";
import type { ScanAnswer } from "./scan";

export type { ScanAnswer };

type ScanModule = typeof import("./scan");

let scanModule: Promise<ScanModule> | null = null;
function loadScan(): Promise<ScanModule> {
  scanModule ??= import("./scan").catch((e: unknown) => {
    // A failed load is tried again by the next part that needs it.
    scanModule = null;
    throw e;
  });
  return scanModule;
}

function lazyPart<P extends object>(pick: (m: ScanModule) => ComponentType<P>): ComponentType<P> {
  let ready: ComponentType<P> | null = null;
  return function LazyReader(props: P) {
    const [Part, setPart] = useState<ComponentType<P> | null>(() => ready);
    useEffect(() => {
      if (Part) return;
      let live = true;
      loadScan().then(
        (m) => {
          ready = pick(m);
          if (live) setPart(() => ready);
        },
        () => {},
      );
      return () => {
        live = false;
      };
    }, []);
    return Part ? <Part {...props} /> : null;
  };
}

export const ScanButton = lazyPart((m) => m.ScanButton);
export const BarcodeScanner = lazyPart((m) => m.BarcodeScanner);
export const JoinScanner = lazyPart<{ onFound: (link: JoinLink) => void; onClose: () => void }>((m) => m.JoinScanner);

export async function decodePhoto(file: Blob): Promise<string | null> {
  return (await loadScan()).decodePhoto(file);
}
