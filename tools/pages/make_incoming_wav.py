#!/usr/bin/env python3
"""Writes the incoming-message sound: a short, soft two-note chime, 2 channels, 44,100 Hz, 16 bit.

usage: make_incoming_wav.py OUTPUT.wav

The samples are pure arithmetic on fixed constants, so running it again writes the same bytes.
The page folder keeps the result as incoming.wav; tests check that this script still makes it.
"""
import math
import struct
import sys
import wave

RATE = 44_100
FRAMES = 17_810  # about 0.4 s
PEAK = 0.32  # of full scale: a chime, not an alarm

# (start in seconds, frequency in Hz, loudness, left and right balance)
NOTES = [
    (0.000, 880.00, 1.00, (1.00, 0.82)),  # A5
    (0.115, 1318.51, 0.85, (0.82, 1.00)),  # E6
]
ATTACK = 0.006  # a soft onset instead of a click
DECAY = 0.085  # time constant of each note's ring
FADE_OUT = 0.040  # the last stretch falls to silence


def note(t, start, frequency, loudness):
    """One note at time t: a sine with a little of its octave, rising over ATTACK, then ringing out."""
    age = t - start
    if age < 0:
        return 0.0
    envelope = min(1.0, age / ATTACK) * math.exp(-age / DECAY)
    phase = 2 * math.pi * frequency * age
    return loudness * envelope * (0.85 * math.sin(phase) + 0.15 * math.sin(2 * phase))


def frames():
    out = bytearray()
    for i in range(FRAMES):
        t = i / RATE
        tail = min(1.0, (FRAMES - 1 - i) / (FADE_OUT * RATE))
        left = right = 0.0
        for start, frequency, loudness, (pan_left, pan_right) in NOTES:
            value = note(t, start, frequency, loudness)
            left += value * pan_left
            right += value * pan_right
        for channel in (left, right):
            out += struct.pack("<h", round(max(-1.0, min(1.0, channel * PEAK * tail)) * 32767))
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    with wave.open(sys.argv[1], "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(frames())


if __name__ == "__main__":
    main()
