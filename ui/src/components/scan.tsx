// Reading barcodes and the main computer's QR code with the device's camera or from a photo.
// Screens reach these through ./readers, which loads this module as a chunk of its own.
import { useEffect, useRef, useState } from "preact/hooks";
import { beep, cameraAvailable, cleanCode, parseJoinLink, type JoinLink } from "../lib/codes";
import { makeScanGate } from "../lib/scangate";
import { errorText } from "../lib/errors";
import { Icon } from "./icons";
import { Button, Sheet } from "./ui";
import type { DecodeHintType } from "@zxing/library";

export interface ScanAnswer {
  message?: string;
  tone?: "warn";
  close?: boolean;
}

type Reader = (canvas: HTMLCanvasElement) => string | null;

// The decoder is large and most screens never need it: it loads on first use. A failed load is
// tried again by the next scan.
let readerPromise: Promise<Reader> | null = null;
function loadBarcodeReader(): Promise<Reader> {
  readerPromise ??= import("@zxing/library").then((z) => {
    const hints = new Map<DecodeHintType, unknown>();
    hints.set(z.DecodeHintType.POSSIBLE_FORMATS, [
      z.BarcodeFormat.EAN_13, z.BarcodeFormat.EAN_8, z.BarcodeFormat.UPC_A, z.BarcodeFormat.UPC_E,
      z.BarcodeFormat.CODE_128, z.BarcodeFormat.CODE_39, z.BarcodeFormat.ITF,
    ]);
    hints.set(z.DecodeHintType.TRY_HARDER, true);
    const reader = new z.MultiFormatReader();
    reader.setHints(hints);
    return (canvas: HTMLCanvasElement) => {
      try {
        const bitmap = new z.BinaryBitmap(new z.HybridBinarizer(new z.HTMLCanvasElementLuminanceSource(canvas)));
        return cleanCode(reader.decode(bitmap).getText());
      } catch {
        return null;
      } finally {
        reader.reset();
      }
    };
  });
  readerPromise.catch(() => {
    readerPromise = null;
  });
  return readerPromise;
}

export async function decodePhoto(file: Blob): Promise<string | null> {
  const read = await loadBarcodeReader();
  const bitmap = await createImageBitmap(file);
  try {
    const longest = Math.max(bitmap.width, bitmap.height);
    for (const size of [1600, 2400, longest]) {
      const scale = Math.min(1, size / longest);
      const canvas = document.createElement("canvas");
      canvas.width = Math.round(bitmap.width * scale);
      canvas.height = Math.round(bitmap.height * scale);
      canvas.getContext("2d")?.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      const code = read(canvas);
      if (code) return code;
      if (scale === 1) break;
    }
    return null;
  } finally {
    bitmap.close();
  }
}

async function openRearCamera(video: HTMLVideoElement): Promise<MediaStream> {
  const stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: "environment" }, audio: false });
  video.srcObject = stream;
  video.setAttribute("playsinline", "true");
  await video.play();
  return stream;
}

function stopCamera(stream: MediaStream | null): void {
  stream?.getTracks().forEach((t) => t.stop());
}

function frameToCanvas(video: HTMLVideoElement, canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
  if (video.readyState < 2 || video.videoWidth === 0) return null;
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx?.drawImage(video, 0, 0);
  return ctx;
}

const NO_CAMERA =
  "No camera found, or it wasn't allowed. Allow the camera when the device asks (on a phone: the camera icon in the address bar), or type the barcode.";

export function BarcodeScanner({ title, hint, onCode, onClose }: { title: string; hint: string; onCode: (code: string) => Promise<ScanAnswer> | ScanAnswer; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [message, setMessage] = useState<{ text: string; warn: boolean } | null>(null);
  const [flash, setFlash] = useState<"" | "good" | "warn">("");
  const handler = useRef(onCode);
  handler.current = onCode;
  const closer = useRef(onClose);
  closer.current = onClose;

  useEffect(() => {
    let stream: MediaStream | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    const gate = makeScanGate();
    const canvas = document.createElement("canvas");
    const tick = async (read: Reader) => {
      if (stopped || !video.current) return;
      const code = frameToCanvas(video.current, canvas) ? read(canvas) : null;
      if (code && gate.accept(code, Date.now())) {
        try {
          const answer = await handler.current(code);
          const warn = answer.tone === "warn";
          beep(warn ? "warn" : "good");
          if (answer.message) setMessage({ text: answer.message, warn });
          setFlash(warn ? "warn" : "good");
          setTimeout(() => setFlash(""), 400);
          if (answer.close) closer.current();
        } catch (e) {
          // A failed code never stops the camera: the next one is read as ever.
          const text = errorText(e);
          if (text) setMessage({ text, warn: true });
        } finally {
          gate.done(Date.now());
        }
      }
      if (!stopped) timer = setTimeout(() => void tick(read), 150);
    };
    (async () => {
      try {
        const read = await loadBarcodeReader();
        stream = await openRearCamera(video.current!);
        if (stopped) return stopCamera(stream);
        void tick(read);
      } catch {
        setMessage({ text: NO_CAMERA, warn: true });
      }
    })();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      stopCamera(stream);
    };
  }, []);

  return (
    <Sheet title={title} onClose={onClose}>
      <p class="muted">{hint}</p>
      <div class={`viewfinder ${flash}`}>
        <video ref={video} muted playsInline />
      </div>
      {message && <p class={message.warn ? "warn" : "notice"}>{message.text}</p>}
      <Button full onClick={onClose}>
        Done
      </Button>
    </Sheet>
  );
}

const PHOTO_PROBLEM = "Couldn't read a barcode in that photo. Try again closer, with the barcode flat, in good light and in focus.";

export function ScanButton({
  title, hint, onCode, onProblem, class: cls = "search-camera", icon = "camera",
}: {
  title: string;
  hint: string;
  onCode: (code: string) => Promise<ScanAnswer> | ScanAnswer;
  onProblem: (text: string) => void;
  class?: string;
  icon?: string;
}) {
  const [open, setOpen] = useState(false);
  const [reading, setReading] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const live = cameraAvailable();
  const label = live ? "Scan with the camera" : "Take a photo of the barcode";

  const picked = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    if (!file) return;
    setReading(true);
    try {
      const code = await decodePhoto(file);
      if (!code) onProblem(PHOTO_PROBLEM);
      else {
        const answer = await onCode(code);
        if (answer.tone === "warn" && answer.message) onProblem(answer.message);
      }
    } catch {
      onProblem(PHOTO_PROBLEM);
    } finally {
      setReading(false);
      input.value = "";
    }
  };

  return (
    <>
      <button type="button" class={cls} aria-label={label} title={label} disabled={reading} onClick={() => (live ? setOpen(true) : picker.current?.click())}>
        <Icon name={icon} />
        {reading && <span class="visually-hidden">Reading the barcode…</span>}
      </button>
      {!live && <input ref={picker} type="file" accept="image/*" capture="environment" hidden onChange={picked} />}
      {open && <BarcodeScanner title={title} hint={hint} onCode={onCode} onClose={() => setOpen(false)} />}
    </>
  );
}

export function JoinScanner({ onFound, onClose }: { onFound: (link: JoinLink) => void; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [problem, setProblem] = useState("");
  const found = useRef(onFound);
  found.current = onFound;

  useEffect(() => {
    let stream: MediaStream | null = null;
    let timer: ReturnType<typeof setInterval> | null = null;
    let stopped = false;
    if (!navigator.mediaDevices?.getUserMedia) {
      setProblem("This device can't use a camera here. Type the main computer's address instead.");
      return;
    }
    const canvas = document.createElement("canvas");
    (async () => {
      try {
        const jsQR = (await import("jsqr")).default;
        stream = await openRearCamera(video.current!);
        if (stopped) return stopCamera(stream);
        timer = setInterval(() => {
          const ctx = video.current && frameToCanvas(video.current, canvas);
          if (!ctx) return;
          const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
          const qr = jsQR(img.data, img.width, img.height);
          if (!qr) return;
          const link = parseJoinLink(qr.data);
          if (link) {
            if (timer) clearInterval(timer);
            found.current(link);
          } else {
            setProblem("That QR code isn't from a Vantolo main computer.");
          }
        }, 250);
      } catch {
        setProblem("No camera found (or it wasn't allowed). Type the main computer's address instead.");
      }
    })();
    return () => {
      stopped = true;
      if (timer) clearInterval(timer);
      stopCamera(stream);
    };
  }, []);

  return (
    <Sheet title="Scan the main computer's code" onClose={onClose}>
      <p class="muted">On the main computer: Settings → Devices → Add a device. Point this camera at the code it shows.</p>
      <div class="viewfinder">
        <video ref={video} muted playsInline />
      </div>
      {problem && <p class="warn">{problem}</p>}
      <Button full onClick={onClose}>
        Cancel
      </Button>
    </Sheet>
  );
}
