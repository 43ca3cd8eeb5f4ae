// Which analysis a tempo or key on screen comes from. A take has two by design: its detected
// facts, chosen from the results of the default BPM and key providers, and the section analysis
// (the music analysis kept beside the take), which the song tools read. They are computed by
// different detectors and may differ, so every figure carries the name of its own.

export const DETECTED_TEMPO_TITLE = 'Detected tempo (default BPM provider)';
export const DETECTED_KEY_TITLE = 'Detected key (default key provider)';

export const SECTION_TEMPO_TITLE = 'Tempo found by the section analysis';
export const SECTION_KEY_TITLE = 'Keys found by the section analysis';

/** The key and tempo of a new version, measured on its rendered audio. */
export const MEASURED_TITLE = 'Measured on the rendered audio by the music analysis';
