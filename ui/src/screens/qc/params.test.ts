import { describe, expect, it } from "vitest";
import { en } from "../../i18n/messages/en";
import { QC_CHECK_IDS } from "./controller";
import { paramText, paramValue, QC_PARAMS, type ParamField } from "./params";

describe("QC parameter fields", () => {
  it("label every parameter and unit", () => {
    for (const id of QC_CHECK_IDS)
      for (const param of QC_PARAMS[id]) {
        expect(en).toHaveProperty(`qc.param.${param.key}`);
        if (param.unit) expect(en).toHaveProperty(`qc.unit.${param.unit}`);
      }
  });

  const width: ParamField = { key: "expected_width", type: "integer" };
  const fps: ParamField = { key: "expected_fps", type: "number" };
  const space: ParamField = { key: "expected_color_space", type: "text" };
  const strict: ParamField = { key: "corrupt_data_fails", type: "flag" };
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
  ])("show a stored member only when its check reads it (%j of %j)", (param, params, want) => {
    expect(paramText(param, params)).toBe(want);
  });

  // As typed, also through a Japanese or Chinese input method's full-width forms.
  it.each([
    [width, "1920", { value: 1920 }],
    [width, "１９２０", { value: 1920 }],
    [width, "－２", { value: -2 }],
    [fps, "２３，９７６", { value: 23.976 }],
    [fps, " 25,0 ", { value: 25 }],
    [width, "19x", { problem: "integer" }],
    [fps, "fünf", { problem: "number" }],
    [width, "", undefined],
  ])("read %j typed as %j", (param, text, want) => {
    expect(paramValue(param, text)).toEqual(want);
  });
});
