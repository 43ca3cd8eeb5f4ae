// A small PCM WAV made in memory, so the media route has real audio to serve.
export function sineWav(seconds: number, sampleRate = 8000, freq = 440): Buffer {
  const frames = Math.round(seconds * sampleRate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * freq * i) / sampleRate) * 8000), i * 2);
  }
  return pcmWav(data, sampleRate);
}

/**
 * A click track at a steady tempo: a short noise burst on every beat, with a low thump on the
 * first beat of each bar of four so the downbeats stand out to a beat tracker.
 */
export function clickWav(bpm: number, seconds: number, sampleRate = 22050): Buffer {
  const frames = Math.round(seconds * sampleRate);
  const samples = new Float64Array(frames);
  let noise = 7;
  const rand = () => {
    noise = (noise * 1103515245 + 12345) % 2147483648;
    return (noise / 2147483648) * 2 - 1;
  };
  const burst = Math.round(0.08 * sampleRate);
  for (let beat = 0, t = 0.25; t < seconds; beat += 1, t = 0.25 + (beat * 60) / bpm) {
    const down = beat % 4 === 0;
    const start = Math.round(t * sampleRate);
    for (let i = 0; i < burst && start + i < frames; i++) {
      const tt = i / sampleRate;
      let v = 0.3 * Math.exp(-tt * 60) * rand();
      v += (down ? 0.9 : 0.3) * Math.exp(-tt * 25) * Math.sin(2 * Math.PI * (down ? 60 : 2000) * tt);
      samples[start + i] += v;
    }
  }
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(Math.max(-1, Math.min(1, samples[i])) * 32000), i * 2);
  return pcmWav(data, sampleRate);
}

function pcmWav(data: Buffer, sampleRate: number): Buffer {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVE', 8);
  h.write('fmt ', 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(sampleRate, 24);
  h.writeUInt32LE(sampleRate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}
