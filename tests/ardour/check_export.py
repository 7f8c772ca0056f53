"""Checks an Ardour export against what Sorane should sing.
  check_export.py match  EXPORT REFERENCE [--first-block-free CODE]
      within 1 LSB of the reference (16-bit) over the reference's length; with
      --first-block-free the first 1024-frame block need only sing, not carry the code
  check_export.py beeps  EXPORT COUNT
      every whole second holds COUNT beeps of 1/16 s, each followed by 1/16 s of silence"""
import array
import struct
import sys

BLOCK = 1024


def read_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path + " is not a WAV file"
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[at + 8:at + 24])
        elif cid == b"data":
            samples = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    assert rate == 44100 and channels == 2, "%s: %d Hz, %d channels" % (path, rate, channels)
    if bits == 16:
        values = array.array("h")
        values.frombytes(samples)
        values = [v / 32768.0 for v in values]
    else:
        assert bits == 32, path + ": neither 16-bit nor float"
        values = array.array("f")
        values.frombytes(samples)
    return values


def block_diffs(out, ref):
    n = min(len(out), len(ref))
    return [max(abs(out[i] - ref[i]) for i in range(b, min(b + 2 * BLOCK, n))) * 32768 for b in range(0, n, 2 * BLOCK)]


def match(out_path, ref_path, code_path=None):
    out, ref = read_wav(out_path), read_wav(ref_path)
    assert len(out) >= len(ref), "the export is shorter than the song"
    diffs = block_diffs(out, ref)
    bad = [k for k, d in enumerate(diffs) if d > 1.0001 and not (k == 0 and code_path)]
    if code_path:
        code = read_wav(code_path)
        first = range(0, 2 * BLOCK)
        raw = max(abs(out[i] - code[i]) for i in first) < 0.01
        assert not raw, "the first block carries the raw time code"
        assert diffs[0] < 0.05 * 32768, "the first block does not sing (%.0f LSB off)" % diffs[0]
    assert not bad, "%d of %d blocks differ by more than 1 LSB, first at block %d (%.1f LSB)" % (
        len(bad), len(diffs), bad[0], diffs[bad[0]])
    print("%s: within %.3f LSB of %s over %d blocks" % (out_path, max(diffs[1:] + [0]), ref_path, len(diffs)))


def beeps(out_path, count):
    out = read_wav(out_path)
    left = out[0::2]
    sixteenth = 44100 // 16

    def peak(a, b):
        return max(abs(v) for v in left[a:b]) if b > a else 0.0

    seconds = len(left) // 44100
    assert seconds >= 2, "too short to hear beeps"
    for s in range(seconds):
        base = s * 44100
        for k in range(8):
            # Leave a few samples at the edges of each sixteenth for the square wave's start.
            level = peak(base + k * sixteenth + 32, base + (k + 1) * sixteenth - 32)
            sounding = k % 2 == 0 and k // 2 < count
            if sounding:
                assert abs(level - 0.1) < 0.01, "second %d, sixteenth %d: no beep (peak %.3f)" % (s, k, level)
            else:
                assert level < 1e-4, "second %d, sixteenth %d: not silent (peak %.3f)" % (s, k, level)
        assert peak(base + 8 * sixteenth, base + 44100) < 1e-4, "second %d: sound after the beeps" % s
    print("%s: %d beeps in each of %d seconds" % (out_path, count, seconds))


if __name__ == "__main__":
    if sys.argv[1] == "match":
        match(sys.argv[2], sys.argv[3], sys.argv[5] if len(sys.argv) > 5 else None)
    elif sys.argv[1] == "beeps":
        beeps(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown check " + sys.argv[1])
