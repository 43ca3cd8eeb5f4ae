#pragma once
// The five flat functions through which the program reaches the time-stretching and
// pitch-shifting kit (Rubber Band Library, R3 engine): plain arguments and results only; no
// object, ownership transfer or exception crosses them. They are the only code that sees the
// kit's own interface.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quarn_stretcher quarn_stretcher;

// A stretcher for `channels` channels of 32-bit floats at `sample_rate`, with the preset for
// that rate (blocks of 0.12 x rate samples, intervals of 0.03 x rate), or null when the kit
// fails. The engine is deterministic; the seed is kept for the interface and does not change the
// output.
quarn_stretcher* quarn_stretch_create(int32_t channels, uint64_t seed, float sample_rate);

// Destroys the stretcher; null is ignored.
void quarn_stretch_destroy(quarn_stretcher* handle);

// Pitch factor 2^(semitones / 12).
void quarn_stretch_set_transpose_semitones(quarn_stretcher* handle, float semitones);

// Keeps the spectral envelope (formants) while transposing when `keep` is not 0.
void quarn_stretch_set_keep_formant(quarn_stretcher* handle, int32_t keep);

// Processes the whole input (one pointer per channel, `input_length` samples each) into exactly
// `output_length` samples per channel, the playback rate being input / output length. 1: the
// outputs hold the result; 0: the input is shorter than one analysis block and every output is
// zero-filled; -1: the kit failed.
int32_t quarn_stretch_exact(quarn_stretcher* handle, const float* const* inputs,
                            int32_t input_length, float* const* outputs, int32_t output_length);

#ifdef __cplusplus
}
#endif
