#!/usr/bin/env python3
# usage: tests/fuzz/gen_fec_decoder_corpus.py
# Writes the seed corpus of fuzz_fec_decoder into tests/fuzz/corpus/fec_decoder/: real
# coded groups (whole, with losses, duplicated, stale, across the sequence wrap), a
# stream of another group shape, and malformed datagrams. Deterministic.
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fec_decoder")

# GF(2^8) with 0x11D and generator 2.
EXP = [0] * 512
LOG = [0] * 256
x = 1
for i in range(255):
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def mul(a, b):
    return 0 if a == 0 or b == 0 else EXP[LOG[a] + LOG[b]]


def inv(a):
    return EXP[255 - LOG[a]]


def invert(m):
    n = len(m)
    a = [row[:] + [1 if i == j else 0 for j in range(n)] for i, row in enumerate(m)]
    for c in range(n):
        p = next(r for r in range(c, n) if a[r][c])
        a[c], a[p] = a[p], a[c]
        f = inv(a[c][c])
        a[c] = [mul(v, f) for v in a[c]]
        for r in range(n):
            if r != c and a[r][c]:
                f = a[r][c]
                a[r] = [v ^ mul(f, w) for v, w in zip(a[r], a[c])]
    return [row[n:] for row in a]


def dot(a, b):
    acc = 0
    for u, w in zip(a, b):
        acc ^= mul(u, w)
    return acc


def parity_rows(d, p):
    # E = V * T^-1 with V[r][c] = r^c; its rows d.. are the parity rows.
    v = [[1 if c == 0 else (0 if r == 0 else EXP[(LOG[r] * c) % 255]) for c in range(d)]
         for r in range(d + p)]
    t = invert(v[:d])
    return [[dot(v[r], [t[k][c] for k in range(d)]) for c in range(d)] for r in range(d, d + p)]


class Encoder:
    def __init__(self, d, p, seq=0):
        self.d, self.p = d, p
        self.m = 0xFFFFFFFF // (d + p) * (d + p)
        self.seq = seq % self.m
        self.rows = parity_rows(d, p)
        self.group = []

    def encode(self, kcp):
        dgram = struct.pack("<IHH", self.seq, 0xF1, len(kcp) + 2) + kcp
        self.seq = (self.seq + 1) % self.m
        self.group.append(dgram)
        out = [dgram]
        if len(self.group) == self.d:
            longest = max(len(g) for g in self.group)
            padded = [g + bytes(longest - len(g)) for g in self.group]
            for row in self.rows:
                body = bytearray(longest - 6)
                for c, coef in enumerate(row):
                    for j in range(longest - 6):
                        body[j] ^= mul(coef, padded[c][6 + j])
                out.append(struct.pack("<IH", self.seq, 0xF2) + bytes(body))
                self.seq = (self.seq + 1) % self.m
            self.group = []
        return out


def group(enc, rng, max_len=120):
    shards = []
    for _ in range(enc.d):
        shards += enc.encode(bytes(rng.randrange(256) for _ in range(rng.randrange(24, max_len))))
    return shards


def pack(shape, datagrams):
    return bytes([shape]) + b"".join(struct.pack("<H", len(d)) + d for d in datagrams)


def main():
    rng = random.Random(20240601)
    os.makedirs(OUT, exist_ok=True)
    files = {}

    g = group(Encoder(10, 3), rng)
    files["group_whole"] = pack(0, g)
    files["group_three_data_lost"] = pack(0, [s for i, s in enumerate(g) if i not in (2, 5, 9)])
    files["group_shuffled_two_lost"] = pack(0, rng.sample(g[:4] + g[5:12], 11))

    enc = Encoder(10, 3, seq=0xFFFFFFFF // 13 * 13 - 26)
    a, b, c = group(enc, rng), group(enc, rng), group(enc, rng)
    enc.seq += 4 * 13
    far = group(enc, rng)
    files["wrap_dup_stale"] = pack(0, a[:9] + [a[3]] + b[1:] + c[:2] + [a[12], a[11]] + c[3:7] +
                                   far[:1] + c[7:])

    enc = Encoder(5, 2)
    stream = []
    for _ in range(6):
        stream += group(enc, rng, 40)
    files["peer_shape_5_2"] = pack(0, stream)

    files["malformed"] = pack(0, [b"", b"\x01\x02\x03", struct.pack("<IH", 7, 0xF3) + b"xx",
                                  struct.pack("<IH", 0xFFFFFFFF, 0xF1), bytes(1501),
                                  struct.pack("<IH", 4, 0xF2) + bytes(10)]) + b"\xff\xff"
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
