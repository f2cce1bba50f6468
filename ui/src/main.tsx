// The page's entry: fonts, styles, the command bridge for a local browser, then the app.
import "@fontsource-variable/figtree";
import "@fontsource-variable/bricolage-grotesque";
import "./styles.css";
import { render } from "preact";
import { App } from "./app";
import { installServeBridge } from "./lib/bridge";

installServeBridge();
render(<App />, document.getElementById("root")!);
