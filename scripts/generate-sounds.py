#!/usr/bin/python3
"""Writes the program's sound sets into resources/sounds.

Set n has "<n>ping", "<n>pong" and "<n>fail": 16-bit mono PCM at 44,100 Hz, a 5 ms linear fade in and
out, peaking at -6 dBFS. Set 0 is sine tones, set 1 the same pitches and lengths as triangle waves.
The output is the same bytes on every run.
"""

import math
import os
import struct
import wave

RATE = 44100
FADE = int(RATE * 0.005)
PEAK = round(32767 * 10 ** (-6 / 20))  # -6 dBFS

# Each sound is a list of (frequency in Hz, duration in seconds) parts played one after another.
SOUNDS = {
    "ping": [(1320, 0.090)],
    "pong": [(880, 0.120)],
    "fail": [(660, 0.110), (440, 0.110)],
}


def sine(phase):
    return math.sin(2 * math.pi * phase)


def triangle(phase):
    p = phase % 1.0
    return 4 * p - 1 if p < 0.5 else 3 - 4 * p


def render(parts, wave_shape):
    samples = []
    for frequency, seconds in parts:
        count = round(RATE * seconds)
        # Each part starts at phase 0 and is faded on its own, so the joins carry no click.
        part = [wave_shape(frequency * i / RATE) for i in range(count)]
        for i in range(count):
            gain = 1.0
            if i < FADE:
                gain = i / FADE
            elif i >= count - FADE:
                gain = (count - 1 - i) / FADE
            part[i] *= gain
        samples.extend(part)
    loudest = max(abs(s) for s in samples)
    return [round(s / loudest * PEAK) for s in samples]


def write(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(struct.pack("<%dh" % len(samples), *samples))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "sounds")
    os.makedirs(root, exist_ok=True)
    for number, shape in enumerate((sine, triangle)):
        for name, parts in SOUNDS.items():
            write(os.path.join(root, "%d%s.wav" % (number, name)), render(parts, shape))


if __name__ == "__main__":
    main()
