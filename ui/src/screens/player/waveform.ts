// The clip's waveform under the picture, with the play head.

// One height (0 … 1) per pixel column: the largest value of the waveform samples it covers.
export function waveformColumns(values: ArrayLike<number>, columns: number): number[] {
  const n = values.length;
  const out: number[] = [];
  if (columns <= 0) return out;
  for (let x = 0; x < columns; x++) {
    if (n === 0) {
      out.push(0);
      continue;
    }
    const start = Math.floor((x * n) / columns);
    const end = Math.max(start + 1, Math.floor(((x + 1) * n) / columns));
    let peak = 0;
    for (let i = start; i < end && i < n; i++) peak = Math.max(peak, values[i]);
    out.push(Math.min(1, Math.max(0, peak)));
  }
  return out;
}

export function drawWaveform(canvas: HTMLCanvasElement, values: ArrayLike<number> | null, progress: number): void {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  if (values) {
    ctx.fillStyle = "#4f9d69";
    const mid = height / 2;
    waveformColumns(values, width).forEach((v, x) => {
      const half = Math.max(0.5, v * mid);
      ctx.fillRect(x, mid - half, 1, half * 2);
    });
  }
  ctx.fillStyle = "#f2c14e";
  ctx.fillRect(Math.round(Math.min(1, Math.max(0, progress)) * (width - 1)), 0, 1, height);
}
