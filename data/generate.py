#!/usr/bin/env python3
"""Writes the two demonstration data sets, sin.txt and VorpelSynthetic.txt.

Run from anywhere: python3 data/generate.py
The files land beside this script. Only random.random() of the standard
library is used (its seeded sequence is stable across Python versions);
Gaussian deviates are made from it with the Box-Muller transform, so the
same seed always gives the same files, with or without numpy.

Sample file layout, one sample per line: target, number of features, then
the features, separated by blanks.
"""

import math
import os
import random

SEED = 20240607

# sin.txt: y = sin(x)/x plus Gaussian noise, x evenly spread over [-10, 10].
SINC_SAMPLES = 100
SINC_RANGE = 10.0
SINC_NOISE_SD = 0.1

# VorpelSynthetic.txt: two classes in the plane, each an equal mixture of
# two Gaussians with covariance 0.03 * I.
CLASS_SAMPLES = 125
CLASS_CENTRES = {
    0: [(-0.7, 0.3), (0.3, 0.3)],
    1: [(-0.3, 0.7), (0.4, 0.7)],
}
CLASS_SD = math.sqrt(0.03)


def gaussian(rng):
    """One standard normal deviate (Box-Muller, first of the pair)."""
    u1 = 1.0 - rng.random()  # in (0, 1]: log(u1) is finite
    u2 = rng.random()
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def sinc(x):
    return 1.0 if x == 0.0 else math.sin(x) / x


def write_samples(path, samples):
    """samples: list of (target, [features]); a class target is an int."""
    lines = []
    for target, features in samples:
        text = str(target) if isinstance(target, int) else "%.6f" % target
        numbers = [text, str(len(features))]
        numbers += ["%.6f" % f for f in features]
        lines.append(" ".join(numbers))
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


def make_sinc(rng):
    samples = []
    for i in range(SINC_SAMPLES):
        x = -SINC_RANGE + 2.0 * SINC_RANGE * i / (SINC_SAMPLES - 1)
        y = sinc(x) + SINC_NOISE_SD * gaussian(rng)
        samples.append((y, [x]))
    return samples


def make_classes(rng):
    samples = []
    for target in (0, 1):
        centres = CLASS_CENTRES[target]
        for i in range(CLASS_SAMPLES):
            cx, cy = centres[i % len(centres)]  # alternate: an equal mixture
            x0 = cx + CLASS_SD * gaussian(rng)
            x1 = cy + CLASS_SD * gaussian(rng)
            samples.append((target, [x0, x1]))
    return samples


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    rng = random.Random(SEED)
    write_samples(os.path.join(here, "sin.txt"), make_sinc(rng))
    write_samples(os.path.join(here, "VorpelSynthetic.txt"), make_classes(rng))


if __name__ == "__main__":
    main()
