// Locks an unattended till and keeps a working person's native session alive.
import { useEffect, useRef } from "preact/hooks";
import { api } from "../lib/api";

const KEEP_ALIVE_MS = 30_000;
const CHECK_MS = 5_000;
const EVENTS = ["pointerdown", "keydown", "touchstart", "wheel"] as const;

export function useIdleLock(idleMinutes: number, lock: () => void): void {
  const times = useRef({ activity: Date.now(), keepAlive: Date.now() });
  useEffect(() => {
    const onActivity = () => {
      const now = Date.now();
      times.current.activity = now;
      if (now - times.current.keepAlive > KEEP_ALIVE_MS) {
        times.current.keepAlive = now;
        api.touch().catch(() => {});
      }
    };
    for (const e of EVENTS) window.addEventListener(e, onActivity, { passive: true });
    const timer = setInterval(() => {
      if (Date.now() - times.current.activity >= idleMinutes * 60_000) lock();
    }, CHECK_MS);
    return () => {
      for (const e of EVENTS) window.removeEventListener(e, onActivity);
      clearInterval(timer);
    };
  }, [idleMinutes, lock]);
}
