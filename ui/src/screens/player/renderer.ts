// Draws frames on the player's canvas: WebGL2 with PQ and HLG tone maps, or the 2D context
// where WebGL2 is missing. The drawing buffer is kept so the picture can be read back.
import { toneMapFor, type Frame, type ToneMap } from "./frame";

export interface Renderer {
  readonly kind: "webgl2" | "2d";
  draw(frame: Frame): void;
}

const VERTEX = `#version 300 es
in vec2 pos;
out vec2 uv;
void main() {
  uv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
}`;

// PQ: ST 2084 to nits, then SDR white at 203 nits. HLG: inverse OETF and the system gamma
// of a 1000-nit display. Both compressed into SDR with an extended Reinhard curve.
const FRAGMENT = `#version 300 es
precision highp float;
uniform sampler2D tex;
uniform int toneMap;
in vec2 uv;
out vec4 color;
vec3 pqToNits(vec3 e) {
  const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  vec3 p = pow(max(e, 0.0), vec3(1.0 / m2));
  return 10000.0 * pow(max(p - c1, 0.0) / (c2 - c3 * p), vec3(1.0 / m1));
}
vec3 hlgToNits(vec3 e) {
  const float a = 0.17883277, b = 0.28466892, c = 0.55991073;
  vec3 scene = mix(e * e / 3.0, (exp((e - c) / a) + b) / 12.0, step(vec3(0.5), e));
  float y = dot(scene, vec3(0.2627, 0.6780, 0.0593));
  return 1000.0 * scene * pow(max(y, 1e-6), 0.2);
}
vec3 toSdr(vec3 nits) {
  vec3 x = nits / 203.0;
  const float white = 4.9;  // 1000 nits
  vec3 mapped = x * (1.0 + x / (white * white)) / (1.0 + x);
  return pow(clamp(mapped, 0.0, 1.0), vec3(1.0 / 2.4));
}
void main() {
  vec4 s = texture(tex, uv);
  vec3 rgb = s.rgb;
  if (toneMap == 1) rgb = toSdr(pqToNits(rgb));
  else if (toneMap == 2) rgb = toSdr(hlgToNits(rgb));
  color = vec4(rgb, 1.0);
}`;

const TONE_MAP_INDEX: Record<ToneMap, number> = { none: 0, pq: 1, hlg: 2 };

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
}

function webglRenderer(canvas: HTMLCanvasElement): Renderer | null {
  const gl = canvas.getContext("webgl2", { preserveDrawingBuffer: true, alpha: false, antialias: false });
  if (!gl) return null;
  const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
  const fs = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT);
  const program = gl.createProgram();
  if (!vs || !fs || !program) return null;
  gl.attachShader(program, vs);
  gl.attachShader(program, fs);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
  gl.useProgram(program);

  const quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(program, "pos");
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);

  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
  const toneMap = gl.getUniformLocation(program, "toneMap");
  let size = { width: 0, height: 0 };

  return {
    kind: "webgl2",
    draw(frame) {
      if (canvas.width !== frame.width || canvas.height !== frame.height) {
        canvas.width = frame.width;
        canvas.height = frame.height;
      }
      gl.viewport(0, 0, frame.width, frame.height);
      if (size.width === frame.width && size.height === frame.height) {
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, frame.width, frame.height, gl.RGBA, gl.UNSIGNED_BYTE, frame.pixels);
      } else {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, frame.width, frame.height, 0, gl.RGBA, gl.UNSIGNED_BYTE, frame.pixels);
        size = { width: frame.width, height: frame.height };
      }
      gl.uniform1i(toneMap, TONE_MAP_INDEX[toneMapFor(frame.transfer)]);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    },
  };
}

function canvasRenderer(canvas: HTMLCanvasElement): Renderer {
  const ctx = canvas.getContext("2d");
  return {
    kind: "2d",
    draw(frame) {
      if (!ctx) return;
      if (canvas.width !== frame.width || canvas.height !== frame.height) {
        canvas.width = frame.width;
        canvas.height = frame.height;
      }
      const pixels = new Uint8ClampedArray(frame.pixels.buffer, frame.pixels.byteOffset, frame.pixels.byteLength);
      ctx.putImageData(new ImageData(pixels, frame.width, frame.height), 0, 0);
    },
  };
}

export function createRenderer(canvas: HTMLCanvasElement): Renderer {
  const gl = webglRenderer(canvas);
  if (gl) return gl;
  // A canvas that took a WebGL context it could not use has no 2D context: a fresh one.
  if (canvas.getContext("2d")) return canvasRenderer(canvas);
  const fresh = canvas.cloneNode() as HTMLCanvasElement;
  canvas.replaceWith(fresh);
  return canvasRenderer(fresh);
}
