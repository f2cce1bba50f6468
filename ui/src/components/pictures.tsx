// The item's picture on screen: the thumbnail, the form's picture field, and the camera sheet
// that takes a picture from the live video.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "./icons";
import { Button, ErrorText, Sheet } from "./ui";
import { inPhoneBrowser } from "../lib/modes";
import { usePhoto } from "../lib/photos";
import { pictureFromFile, shrinkPicture } from "../lib/shrink";

export function Thumb({ id, version, name, large }: { id: string; version: string | null; name: string; large?: boolean }) {
  const url = usePhoto(id, version);
  return (
    <span class={`thumb ${large ? "thumb-large" : ""}`} aria-hidden="true">
      {url ? <img src={url} alt="" /> : (Array.from(name.trim())[0] ?? "?").toUpperCase()}
    </span>
  );
}

// What the form will do with the picture when the item is saved.
export type PictureState = { kind: "unchanged" } | { kind: "new"; url: string } | { kind: "removed" };

const NO_CAMERA_API = "This device has no camera Vantolo can use. Choose a picture instead.";
const CAMERA_REFUSED = "No camera found, or it wasn't allowed. Choose a picture from the computer instead.";

const hasCameraApi = () => typeof navigator.mediaDevices?.getUserMedia === "function";

function CameraSheet({ onPicture, onClose }: { onPicture: (url: string) => void; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState(() => (hasCameraApi() ? "" : NO_CAMERA_API));

  useEffect(() => {
    if (!hasCameraApi()) return;
    let stream: MediaStream | null = null;
    let closed = false;
    const stop = (s: MediaStream | null) => s?.getTracks().forEach((t) => t.stop());
    navigator.mediaDevices
      .getUserMedia({ video: { facingMode: "environment", width: { ideal: 1280 } }, audio: false })
      .then(async (s) => {
        // A camera that comes up after the sheet closed is stopped at once.
        if (closed) return stop(s);
        stream = s;
        const v = video.current!;
        v.srcObject = s;
        await v.play();
        if (!closed) setPlaying(true);
      })
      .catch(() => !closed && setError(CAMERA_REFUSED));
    return () => {
      closed = true;
      stop(stream);
    };
  }, []);

  const take = () => {
    const v = video.current;
    if (!v || v.videoWidth === 0) return;
    try {
      onPicture(shrinkPicture(v, v.videoWidth, v.videoHeight));
      onClose();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <Sheet title="Take a picture" onClose={onClose}>
      <p class="muted">Hold the item inside the square, with light on it.</p>
      <div class="viewfinder camera">
        <video ref={video} muted playsInline />
        {!error && <span class="camera-square" aria-hidden="true" />}
      </div>
      <ErrorText text={error} />
      <div class="row">
        <Button variant="primary" disabled={!playing} onClick={take}>
          Take it
        </Button>
        <Button onClick={onClose}>Cancel</Button>
      </div>
    </Sheet>
  );
}

export function PictureField({ itemId, version, name, value, onChange }: { itemId: string | null; version: string | null; name: string | null; value: PictureState; onChange: (v: PictureState) => void }) {
  const stored = usePhoto(itemId, value.kind === "unchanged" ? version : null);
  const shown = value.kind === "new" ? value.url : value.kind === "unchanged" ? stored : null;
  const [error, setError] = useState("");
  const [camera, setCamera] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);
  const cameraFile = useRef<HTMLInputElement>(null);

  const picked = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    try {
      const url = await pictureFromFile(file);
      setError("");
      onChange({ kind: "new", url });
    } catch (err) {
      setError((err as Error).message);
    }
  };
  const takePicture = () => (inPhoneBrowser() ? cameraFile.current?.click() : setCamera(true));

  return (
    <div class="field">
      <span class="field-label">Picture</span>
      <div class="picture-field">
        <span class="thumb thumb-large">
          {shown ? <img src={shown} alt={name ? `Picture of ${name}` : "The item's picture"} /> : <Icon name="camera" size={28} />}
        </span>
        <div class="row">
          <Button onClick={takePicture}>{shown ? "Take another" : "Take a picture"}</Button>
          <Button onClick={() => chooser.current?.click()}>Choose a picture</Button>
          {shown && (
            <Button variant="ghost" onClick={() => onChange({ kind: "removed" })}>
              Remove
            </Button>
          )}
        </div>
      </div>
      <input ref={chooser} type="file" accept="image/*" hidden aria-label="Picture file" onChange={(e) => void picked(e)} />
      <input ref={cameraFile} type="file" accept="image/*" capture="environment" hidden onChange={(e) => void picked(e)} />
      <small class="field-hint">Optional. Helps staff tell items apart at a glance.</small>
      <ErrorText text={error} />
      {camera && (
        <CameraSheet
          onPicture={(url) => {
            setError("");
            onChange({ kind: "new", url });
          }}
          onClose={() => setCamera(false)}
        />
      )}
    </div>
  );
}
