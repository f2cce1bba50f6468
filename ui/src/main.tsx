// The page's entry: fonts, styles, the command bridge for a local browser, the theme, the focus of
// each step's first field, then the app.
import "@fontsource-variable/figtree";
import "@fontsource-variable/bricolage-grotesque";
import "./styles.css";
import { render } from "preact";
import { App } from "./app";
import { focusArrivingFields } from "./lib/autofocus";
import { installServeBridge } from "./lib/bridge";
import { applyTheme, currentPalette, currentScreen } from "./lib/theme";

installServeBridge();
document.title = "Vantolo";
applyTheme(currentScreen(), currentPalette());
focusArrivingFields();
render(<App />, document.getElementById("root")!);
