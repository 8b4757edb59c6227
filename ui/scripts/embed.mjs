// Compresses the built front end and writes it as a C++ source linked into the program.
// Usage: node embed.mjs DIST_DIR OUT_CPP
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { gzipSync } from "node:zlib";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node embed.mjs DIST_DIR OUT_CPP");
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const files = walk(dist).sort();
if (!files.some((f) => relative(dist, f) === "index.html")) {
  console.error(`no index.html in ${dist}`);
  process.exit(1);
}

let body = "";
const entries = [];
files.forEach((file, i) => {
  const urlPath = "/" + relative(dist, file).split(sep).join("/");
  const gz = gzipSync(readFileSync(file), { level: 9 });
  const lines = [];
  for (let k = 0; k < gz.length; k += 20) lines.push(Array.from(gz.subarray(k, k + 20)).join(","));
  body += `const unsigned char kAsset${i}[] = {\n${lines.join(",\n")}\n};\n`;
  entries.push(`  {${JSON.stringify(urlPath)}, kAsset${i}, sizeof(kAsset${i})},`);
});

const text = `// Generated from the built front end; do not edit.
#include "shell/assets.hpp"

namespace holvex::shell {
namespace {
${body}
const EmbeddedAsset kAssets[] = {
${entries.join("\n")}
};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

}  // namespace holvex::shell
`;
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, text);
