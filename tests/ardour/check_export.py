"""Checks an Ardour export against what Sorane should sing.
  check_export.py match  EXPORT REFERENCE [--first-block-free CODE]
      within 1 LSB of the reference (16-bit) over the reference's length; with
      --first-block-free the first 1024-frame block need only sing (from its first
      readable frame on, at most two frames in), not carry the code
  check_export.py beeps  EXPORT COUNT [--code CODE]
      every whole second holds COUNT beeps of 1/16 s, each followed by 1/16 s of silence
      (and with --code no piece of 16 samples is the raw code)
  check_export.py resampled EXPORT REFERENCE [--at SECONDS]... [--code CODE] [--min-snr DB]
      the 44.1 kHz reference resampled to the export's rate (and summed once for each
      --at, placed there; 0 by default) against the export: the lag at which they match
      best must be 0 and the SNR at least --min-snr (60 dB); with --code (the track's
      input), no piece of 16 samples of the export may be the raw code. Prints SNR and lag."""
import array
import struct
import sys

BLOCK = 1024
RATE = 44100  # of the file read last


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
    assert channels == 2, "%s: %d channels" % (path, channels)
    global RATE
    RATE = rate
    if bits == 16:
        values = array.array("h")
        values.frombytes(samples)
        values = [v / 32768.0 for v in values]
    else:
        assert bits == 32, path + ": neither 16-bit nor float"
        values = array.array("f")
        values.frombytes(samples)
    return values


# The reference render is made at half level (a 16-bit file would clip the song's
# loudest samples, which the host's float export keeps): exports are halved to meet it.
REF_GAIN = 0.5


def block_diffs(out, ref):
    n = min(len(out), len(ref))
    return [max(abs(out[i] * REF_GAIN - ref[i]) for i in range(b, min(b + 2 * BLOCK, n))) * 32768
            for b in range(0, n, 2 * BLOCK)]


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
        # It sings from the first frame the fade leaves readable: silence before that
        # (two frames at most), the song after.
        start = next((i for i in range(0, 40, 2) if abs(out[i]) > 1e-6), 40)
        assert start <= 20, "the first block begins with %d silent frames" % (start // 2)
        sung = max(abs(out[i] * REF_GAIN - ref[i]) for i in range(start, 2 * BLOCK)) * 32768
        assert sung < 0.05 * 32768, "the first block does not sing (%.0f LSB off)" % sung
    assert not bad, "%d of %d blocks differ by more than 1 LSB, first at block %d (%.1f LSB)" % (
        len(bad), len(diffs), bad[0], diffs[bad[0]])
    print("%s: within %.3f LSB of %s over %d blocks" % (out_path, max(diffs[1:] + [0]), ref_path, len(diffs)))


def beeps(out_path, count, code_path=None):
    out = read_wav(out_path)
    if code_path:
        import numpy as np
        rate = RATE
        raw = raw_pieces(np.array(out, dtype=np.float64)[0::2], code_path, 0)
        assert raw == 0, "%d pieces of 16 samples carry the raw time code" % raw
        out = read_wav(out_path)
    left = out[0::2]
    rate = RATE
    sixteenth = rate // 16
    # Resampled to another rate, the square wave rings at its edges (and overshoots).
    edge, tolerance = (32, 0.01) if rate == 44100 else (160, 0.04)

    def peak(a, b):
        return max(abs(v) for v in left[a:b]) if b > a else 0.0

    seconds = len(left) // rate
    if code_path:
        seconds = min(seconds, len(read_wav(code_path)) // 2 // rate)  # while the code lasts
    assert seconds >= 2, "too short to hear beeps"
    for s in range(seconds):
        base = s * rate
        for k in range(8):
            # Leave a few samples at the edges of each sixteenth for the square wave's start.
            level = peak(base + k * sixteenth + edge, base + (k + 1) * sixteenth - edge)
            sounding = k % 2 == 0 and k // 2 < count
            if sounding:
                assert abs(level - 0.1) < tolerance, "second %d, sixteenth %d: no beep (peak %.3f)" % (s, k, level)
            else:
                assert level < 1e-4, "second %d, sixteenth %d: not silent (peak %.3f)" % (s, k, level)
        assert peak(base + 8 * sixteenth + edge, base + rate - edge) < 1e-4, "second %d: sound after the beeps" % s
    print("%s: %d beeps in each of %d seconds" % (out_path, count, seconds))


def raw_pieces(out, code_path, first):
    """Pieces of 16 samples (as short as a host's first block may be) of the export that
    are the code as it is, at any gain (a region's fade-in scales it)."""
    import numpy as np
    code = np.array(read_wav(code_path), dtype=np.float64)[0::2]
    raw = 0
    ramp = np.arange(16, dtype=np.float64) / 16
    for b in range(first, min(len(out), first + len(code)) - 16, 16):
        piece, heard = code[b - first:b - first + 16], out[b:b + 16]
        if float(np.dot(piece, piece)) < 1e-4 or float(np.dot(heard, heard)) < 1e-8:
            continue
        # The code times a gain that may ramp within the piece (a fade).
        basis = np.stack([piece, piece * ramp], axis=1)
        fit, _, _, _ = np.linalg.lstsq(basis, heard, rcond=None)
        if float(np.sum((heard - basis @ fit) ** 2)) < 1e-3 * float(np.dot(heard, heard)):
            raw += 1
    return raw


def resampled(out_path, ref_path, at, code_path, min_snr):
    import math
    import numpy as np
    from scipy.signal import resample_poly
    out = np.array(read_wav(out_path), dtype=np.float64)[0::2]
    rate = RATE
    ref = np.array(read_wav(ref_path), dtype=np.float64)[0::2]
    assert RATE == 44100, ref_path + " is no 44.1 kHz render"
    g = math.gcd(rate, 44100)
    ref = resample_poly(ref, rate // g, 44100 // g, window=("kaiser", 16.0))
    expected = np.zeros(len(out))
    for seconds in at:
        first = int(round(seconds * rate))
        n = max(0, min(len(ref), len(out) - first))
        expected[first:first + n] += ref[:n]
    # The stretch the song covers, but its last tenth of a second (the export may end
    # inside the filter's tail).
    end = min(len(out), int(round(max(at) * rate)) + len(ref)) - rate // 10
    start = int(round(min(at) * rate))
    best_lag, best_err = 0, None
    for lag in range(-64, 65):
        a = out[start + 64 + lag:end - 64 + lag] * REF_GAIN
        b = expected[start + 64:end - 64]
        err = float(np.sum((a - b) ** 2))
        if best_err is None or err < best_err:
            best_lag, best_err = lag, err
    signal = float(np.sum(expected[start + 64:end - 64] ** 2))
    snr = 10 * math.log10(signal / best_err) if best_err > 0 else float("inf")
    raw = raw_pieces(out, code_path, int(round(at[0] * rate))) if code_path else 0
    print("%s: %d Hz, SNR %.1f dB against the render resampled, lag %d samples, %d pieces of raw code" % (
        out_path, rate, snr, best_lag, raw))
    assert raw == 0, "%d pieces of 16 samples carry the raw time code" % raw
    assert best_lag == 0, "the export lags the render by %d samples" % best_lag
    assert snr >= min_snr, "SNR %.1f dB is below %.1f dB" % (snr, min_snr)


if __name__ == "__main__":
    if sys.argv[1] == "match":
        match(sys.argv[2], sys.argv[3], sys.argv[5] if len(sys.argv) > 5 else None)
    elif sys.argv[1] == "beeps":
        beeps(sys.argv[2], int(sys.argv[3]), sys.argv[5] if len(sys.argv) > 5 else None)
    elif sys.argv[1] == "resampled":
        args = sys.argv[4:]
        at = [float(args[i + 1]) for i in range(len(args)) if args[i] == "--at"] or [0.0]
        code = next((args[i + 1] for i in range(len(args)) if args[i] == "--code"), None)
        min_snr = next((float(args[i + 1]) for i in range(len(args)) if args[i] == "--min-snr"), 60.0)
        resampled(sys.argv[2], sys.argv[3], at, code, min_snr)
    else:
        sys.exit("unknown check " + sys.argv[1])
