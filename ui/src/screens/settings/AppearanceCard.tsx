// Screen mode and palette of this till or phone.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../../components/icons";
import { Card, Segmented } from "../../components/ui";
import { currentPalette, currentScreen, PALETTES, setPalette, setScreen, THEME_EVENT } from "../../lib/theme";

export function AppearanceCard() {
  const [screen, setScreenState] = useState(currentScreen());
  const [palette, setPaletteState] = useState(currentPalette());
  useEffect(() => {
    const onTheme = () => {
      setScreenState(currentScreen());
      setPaletteState(currentPalette());
    };
    window.addEventListener(THEME_EVENT, onTheme);
    return () => window.removeEventListener(THEME_EVENT, onTheme);
  }, []);
  return (
    <Card title="Appearance">
      <p class="muted">How this screen looks. Each till and phone keeps its own choice.</p>
      <h3>Colours</h3>
      <Segmented
        label="Colours"
        class="palettes"
        optionClass="palette"
        value={palette}
        onChange={setPalette}
        choices={PALETTES.map((p) => [
          p.id,
          <>
            <span class="swatch" style={{ background: p.swatch[0], boxShadow: `inset 0 0 24px ${p.swatch[1]}33` }}>
              <span style={{ color: p.swatch[1] }}>Le 1,250</span>
              <span class="stripe" style={{ background: `linear-gradient(90deg, ${p.swatch[1]}, ${p.swatch[2]})` }} />
            </span>
            <span class="palette-name">{p.name}</span>
            <span class="muted small">{p.blurb}</span>
            {palette === p.id && <Icon name="check" />}
          </>,
        ] as const)}
      />
      <h3>Screen</h3>
      <div class="screen-choice">
        <Segmented
          label="Screen"
          value={screen}
          onChange={setScreen}
          choices={[
            ["dark", <><Icon name="moon" /> Dark</>],
            ["light", <><Icon name="sun" /> Light</>],
          ] as const}
        />
        <small class="field-hint">Light is easier to read in a bright shop or in the sun.</small>
      </div>
    </Card>
  );
}
