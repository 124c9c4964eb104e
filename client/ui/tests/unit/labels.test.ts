import { describe, expect, it } from "vitest";
import { LANGUAGES, bindTranslate, translate } from "../../src/i18n";
import { nodeSelectionLabel, transportLabel, transportSelectionLabel } from "../../src/labels";

describe("selection labels", () => {
  // A manual choice shows what was chosen as it is stored; only the auto mode is a translated word.
  it.each(LANGUAGES.map(({ code }) => code))("in %s", (code) => {
    const t = bindTranslate(code);
    const auto = translate(code, "general.auto");
    expect([
      transportSelectionLabel({ mode: "manual", transport: "HYSTERIA2" }, t),
      transportSelectionLabel({ mode: "manual", transport: null }, t),
      transportSelectionLabel({ mode: "auto", transport: "TUIC" }, t),
      nodeSelectionLabel({ mode: "manual", nodeName: "fra-1" }, t),
      nodeSelectionLabel({ mode: "manual", nodeName: null }, t),
      nodeSelectionLabel({ mode: "auto", nodeName: "fra-1" }, t),
    ]).toEqual(["HYSTERIA2", "Auto", auto, "fra-1", "Auto", auto]);
  });

  it("names a connected Hysteria2 in its own spelling and every other transport as it stands", () => {
    expect(["WG", "XRAY", "TUIC", "HYSTERIA2"].map((name) => transportLabel(name as never))).toEqual(["WG", "XRAY", "TUIC", "Hysteria2"]);
  });
});
