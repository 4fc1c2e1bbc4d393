#!/usr/bin/env python3
"""Parakeet encoder features of a 16 kHz mono 16-bit WAV file, in float64 with
NumPy, written out to compare the package's front end against.

Worked out from NeMo's preprocessor settings, not from the package's code:
pre-emphasis 0.97 (the first sample kept), 256 zeros at each end, frames of
512 samples every 160, a symmetric 400-sample Hann window centred in each
frame, power spectrum, 128 triangular bands on the Slaney mel scale from 0 Hz
to 8 kHz with area normalisation, natural log of (x + 2^-24), then each band
normalised over the len // 160 valid frames (deviation with n - 1, + 1e-5).

Usage: parakeet_features_reference.py <in.wav> <out.f32>
The output holds the frame count as a little-endian int64, then 128 rows of
that many little-endian float32 values (band-major).
"""

import sys
import wave

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 512
WINDOW = 400
HOP = 160
BANDS = 128


def read_wav(path):
    with wave.open(path, "rb") as f:
        if f.getnchannels() != 1 or f.getsampwidth() != 2 or f.getframerate() != SAMPLE_RATE:
            raise SystemExit(f"{path}: expected 16 kHz mono 16-bit")
        raw = f.readframes(f.getnframes())
    return np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0


def hz_to_mel(hz):
    # Slaney: linear below 1 kHz (3 mels per 200 Hz), logarithmic above.
    hz = np.asarray(hz, dtype=np.float64)
    linear = hz * 3.0 / 200.0
    knee_mel = 1000.0 * 3.0 / 200.0
    step = np.log(6.4) / 27.0
    return np.where(hz >= 1000.0, knee_mel + np.log(np.maximum(hz, 1e-12) / 1000.0) / step, linear)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    knee_mel = 1000.0 * 3.0 / 200.0
    step = np.log(6.4) / 27.0
    return np.where(mel >= knee_mel, 1000.0 * np.exp(step * (mel - knee_mel)), mel * 200.0 / 3.0)


def filterbank():
    bins = np.arange(N_FFT // 2 + 1) * SAMPLE_RATE / N_FFT
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), BANDS + 2))
    bank = np.zeros((BANDS, bins.size))
    for m in range(BANDS):
        low, centre, high = edges[m], edges[m + 1], edges[m + 2]
        rising = (bins - low) / (centre - low)
        falling = (high - bins) / (high - centre)
        bank[m] = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (high - low))
    return bank


def features(samples):
    emphasised = np.concatenate(([samples[0]], samples[1:] - 0.97 * samples[:-1]))
    padded = np.concatenate((np.zeros(N_FFT // 2), emphasised, np.zeros(N_FFT // 2)))
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WINDOW) / (WINDOW - 1))
    window = np.zeros(N_FFT)
    window[(N_FFT - WINDOW) // 2:(N_FFT - WINDOW) // 2 + WINDOW] = hann
    valid = samples.size // HOP
    frames = np.stack([padded[i * HOP:i * HOP + N_FFT] * window for i in range(valid)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    logmel = np.log(power @ filterbank().T + 2.0 ** -24).T  # bands x frames
    mean = logmel.mean(axis=1, keepdims=True)
    deviation = logmel.std(axis=1, ddof=1, keepdims=True) if valid > 1 else np.zeros((BANDS, 1))
    return (logmel - mean) / (deviation + 1e-5)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    out = features(read_wav(sys.argv[1]))
    with open(sys.argv[2], "wb") as f:
        f.write(np.int64(out.shape[1]).astype("<i8").tobytes())
        f.write(out.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
