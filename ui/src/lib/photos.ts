// Item pictures as the screens show them: one cache for the page, keyed by item and picture
// version, filled by batched `item_photos` calls so a list of thumbnails costs one call.
import { useEffect, useState } from "preact/hooks";
import { api } from "./api";

type Answer = (url: string | null) => void;
type Fetch = (ids: string[]) => Promise<Record<string, unknown>>;

export const BATCH_WAIT_MS = 15;
export const BATCH_SIZE = 200;

export interface PhotoQueue {
  cached(id: string, version: string): string | undefined;
  request(id: string, version: string, answer: Answer): void;
}

export function makePhotoQueue(fetchPhotos: Fetch, wait: (fn: () => void, ms: number) => () => void): PhotoQueue {
  const cache = new Map<string, string>();
  let queue: { id: string; version: string; answer: Answer }[] = [];
  let cancel: (() => void) | null = null;
  const key = (id: string, version: string) => `${id}\u0000${version}`;

  const send = () => {
    cancel?.();
    cancel = null;
    const batch = queue;
    queue = [];
    const ids = Array.from(new Set(batch.map((q) => q.id)));
    fetchPhotos(ids).then(
      (found) => {
        for (const q of batch) {
          const url = typeof found[q.id] === "string" ? (found[q.id] as string) : null;
          if (url) cache.set(key(q.id, q.version), url);
          q.answer(url);
        }
      },
      () => batch.forEach((q) => q.answer(null)),
    );
  };

  return {
    cached: (id, version) => cache.get(key(id, version)),
    request(id, version, answer) {
      queue.push({ id, version, answer });
      if (queue.length >= BATCH_SIZE) send();
      else if (queue.length === 1) cancel = wait(send, BATCH_WAIT_MS);
    },
  };
}

const pagePhotos = makePhotoQueue(
  (ids) => api.itemPhotos(ids) as Promise<Record<string, unknown>>,
  (fn, ms) => {
    const t = setTimeout(fn, ms);
    return () => clearTimeout(t);
  },
);

// The picture of an item at a version, or null while there is none (or none came).
export function usePhoto(id: string | null | undefined, version: string | null | undefined): string | null {
  const [url, setUrl] = useState<string | null>(() => (id && version ? pagePhotos.cached(id, version) ?? null : null));
  useEffect(() => {
    if (!id || !version) return setUrl(null);
    const hit = pagePhotos.cached(id, version);
    if (hit) return setUrl(hit);
    setUrl(null);
    let live = true;
    pagePhotos.request(id, version, (u) => live && setUrl(u));
    return () => {
      live = false;
    };
  }, [id, version]);
  return url;
}
