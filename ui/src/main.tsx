// The page's entry: fonts, styles, the command bridge for a local browser, the theme, then the app.
import "@fontsource-variable/figtree";
import "@fontsource-variable/bricolage-grotesque";
import "./styles.css";
import { render } from "preact";
import { App } from "./app";
import { installServeBridge } from "./lib/bridge";
import { applyTheme, currentPalette, currentScreen } from "./lib/theme";

installServeBridge();
document.title = "Vantolo";
applyTheme(currentScreen(), currentPalette());
render(<App />, document.getElementById("root")!);
