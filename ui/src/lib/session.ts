// What the signed-in frame hands every screen: the status, the session, refresh and lock.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { AppStatus, SessionInfo } from "./types";

export interface SessionContextValue {
  status: AppStatus;
  session: SessionInfo;
  refresh: () => Promise<void>;
  lock: () => void;
}

export const SessionContext = createContext<SessionContextValue | null>(null);

export function useSession(): SessionContextValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error("useSession outside a signed-in screen");
  return value;
}
