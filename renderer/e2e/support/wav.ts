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

/**
 * A short take in a major key at a steady tempo, 44.1 kHz: one chord a bar through I, V, vi and
 * IV of the key with the root in the bass on every beat, a kick on beats 1 and 3 and on the
 * off-beat after 3, a noise clap on 2 and 4, and sixteenth hats. `tonic` is the MIDI note of the key's tonic in the
 * fourth octave (63 is D#4). Generated with a fixed noise seed, so every call gives the same audio.
 */
export function songWav(opts: { bpm: number; bars: number; tonic: number }): Buffer {
  const sampleRate = 44100;
  const beat = 60 / opts.bpm;
  const frames = Math.round(opts.bars * 4 * beat * sampleRate);
  const samples = new Float64Array(frames);
  let noise = 11;
  const rand = () => {
    noise = (noise * 1103515245 + 12345) % 2147483648;
    return (noise / 2147483648) * 2 - 1;
  };
  const add = (startSec: number, lengthSec: number, voice: (t: number) => number) => {
    const start = Math.round(startSec * sampleRate);
    const length = Math.round(lengthSec * sampleRate);
    for (let i = 0; i < length && start + i < frames; i++) samples[start + i] += voice(i / sampleRate);
  };
  const tone = (note: number, amp: number, length: number, attack: number, release: number, partials: number[]) => {
    const f = 440 * 2 ** ((note - 69) / 12);
    return (t: number) => {
      let v = 0;
      for (let h = 0; h < partials.length; h++) v += partials[h] * Math.sin(2 * Math.PI * f * (h + 1) * t);
      return amp * Math.min(1, t / attack) * Math.min(1, (length - t) / release) * v;
    };
  };
  // Chord tones above the tonic, and the bass root two octaves down, for I, V, vi and IV.
  const chords = [
    [0, 4, 7, 12],
    [-5, -1, 2, 7],
    [-3, 0, 4, 9],
    [-7, -3, 0, 5],
  ];
  const roots = [-24, -29, -27, -19];
  const kick = (t: number) => 0.7 * Math.exp(-t * 14) * Math.sin(2 * Math.PI * (55 * t + (90 / 35) * (1 - Math.exp(-t * 35))));
  const clap = (t: number) => 0.3 * Math.exp(-t * 22) * rand();
  for (let bar = 0; bar < opts.bars; bar++) {
    const t0 = bar * 4 * beat;
    for (const step of chords[bar % 4])
      add(t0, 4 * beat, tone(opts.tonic + step, 0.035, 4 * beat, 0.2, 0.2, [1, 0.5, 0.25, 0.12]));
    for (let q = 0; q < 4; q++)
      add(t0 + q * beat, 0.9 * beat, tone(opts.tonic + roots[bar % 4], 0.12, 0.9 * beat, 0.005, 0.03, [1, 0.3]));
    for (const q of [0, 2, 2.5]) add(t0 + q * beat, 0.3, kick);
    for (const q of [1, 3]) add(t0 + q * beat, 0.2, clap);
    for (let s = 0; s < 16; s++) {
      const amp = s % 4 === 0 ? 0.27 : s % 2 === 0 ? 0.18 : 0.105;
      add(t0 + (s * beat) / 4, 0.03, (t) => amp * Math.exp(-t * 150) * rand());
    }
  }
  let peak = 0;
  for (const v of samples) peak = Math.max(peak, Math.abs(v));
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round((samples[i] / peak) * 0.9 * 32767), i * 2);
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
