// What the signed-in frame hands each routed screen. A module of its own, so that screens and the
// frame that lists them do not import each other.
import type { Go } from "./router";

export interface ScreenProps {
  go: Go;
  param?: string | null;
}
