import { describe, expect, it } from "vitest";
import { en } from "../../i18n/messages/en";
import { QC_CHECK_IDS } from "./controller";
import { paramText, QC_PARAMS, type ParamSpec } from "./params";

describe("QC parameter fields", () => {
  it("label every parameter and unit", () => {
    for (const id of QC_CHECK_IDS)
      for (const spec of QC_PARAMS[id]) {
        expect(en).toHaveProperty(`qc.param.${spec.key}`);
        if (spec.unit) expect(en).toHaveProperty(`qc.unit.${spec.unit}`);
      }
  });

  const width: ParamSpec = { key: "expected_width", type: "integer" };
  const fps: ParamSpec = { key: "expected_fps", type: "number" };
  const space: ParamSpec = { key: "expected_color_space", type: "text" };
  const strict: ParamSpec = { key: "corrupt_data_fails", type: "flag" };
  it.each([
    [width, { expected_width: 1920 }, "1920"],
    [width, { expected_width: 1920.5 }, ""],
    [width, { expected_width: "1920" }, ""],
    [fps, { expected_fps: 23.976 }, "23.976"],
    [space, { expected_color_space: "Rec709" }, "Rec709"],
    [space, { expected_color_space: 709 }, ""],
    [strict, { corrupt_data_fails: true }, "true"],
    [strict, { corrupt_data_fails: "yes" }, ""],
    [fps, [25], ""],
    [fps, null, ""],
  ])("show a stored member only when its check reads it (%j of %j)", (spec, params, want) => {
    expect(paramText(spec, params)).toBe(want);
  });
});
