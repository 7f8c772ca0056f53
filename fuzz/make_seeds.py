#!/usr/bin/env python3
# Writes small seed corpora for the fuzz targets into OUT/<target>/: the demo bank's
# oto.ini and a WAV of it, the scores of tests/data, and a few hand-made files that
# reach each reader's branches (every WAV encoding, analysis files with valid headers,
# settings in each encoding, well-formed time codes). Usage: make_seeds.py OUT
import math, os, struct, sys
here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(here)
demo = os.path.join(repo, 'demo', 'voice', 'sorane_demo')
root = sys.argv[1] if len(sys.argv) > 1 else 'fuzz-seeds'
def put(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)

# voice bank: selector byte picks the reader (value % 3) and the call
oto = open(os.path.join(demo, 'oto.ini'), 'rb').read()
put('voicebank_fuzz', 'oto', b'\x00' + oto)
put('voicebank_fuzz', 'oto-sub-twice', b'\x18' + oto)
put('voicebank_fuzz', 'oto-utf8', b'\x03' + b'a.wav=a,1,2,3,4,5\r\n#Charset:UTF8\r\nb.wav=,1,2,3,4,5\n')
pm = b'A4\t\t\x8b\xad\r\nC4\tone tab only\nC#4\tpre\tpost\tmore\nA4\tre\tdone\nB7\t\tb\nH4\th\th\nB4\tb\tb\n'
put('voicebank_fuzz', 'map-named', b'\x01' + pm)
put('voicebank_fuzz', 'map-default', b'\x85' + pm)   # the default map, with every named map taken
put('voicebank_fuzz', 'map-full', b'\x43' + pm)    # every named map already taken
yaml = (b'subbanks:\r\n- color: ""\r\n  prefix: ""\r\n  suffix: ""\r\n  tone_ranges:\r\n  - C1-B7\r\n'
        b'- color: a\n  prefix: P\n  suffix: S\n  tone_ranges:\n  - C4-C#5\n  - A6\n'
        b'- color: \xe3\x81\x82\xe3\x81\x84\n  suffix: _soft\n  tone_ranges:\n  - B7-C1\n')
put('voicebank_fuzz', 'yaml', b'\x02' + yaml)
put('voicebank_fuzz', 'yaml-bom', b'\x02' + b'\xef\xbb\xbf' + yaml)

# WAV: four parameter bytes, then the file
def wav(tag, ch, rate, bits, frames, extra=b'', datasize=None, gen=None, odd=False):
    bps = bits // 8
    body = bytearray()
    for i in range(frames):
        for c in range(ch):
            v = math.sin(0.05 * i + c) * 0.9 if gen is None else gen(i, c)
            if tag == 3:
                body += struct.pack('<f' if bits == 32 else '<d', v)
            elif bits == 8:
                body += bytes([int(v * 127) + 128])
            else:
                body += int(v * (2 ** (bits - 1) - 1)).to_bytes(bps, 'little', signed=True)
    fmt = struct.pack('<HHIIHH', tag, ch, rate, rate * ch * bps, ch * bps, bits)
    chunks = b'fmt ' + struct.pack('<I', len(fmt)) + fmt
    if odd:
        chunks += b'LIST' + struct.pack('<I', 3) + b'abc\x00'
    chunks += extra
    ds = len(body) if datasize is None else datasize
    chunks += b'data' + struct.pack('<I', ds) + bytes(body)
    return b'RIFF' + struct.pack('<I', 4 + len(chunks)) + b'WAVE' + chunks
head = b'\x00\x10\x00\x08'
put('wave_reader_fuzz', 'pcm16-mono', head + wav(1, 1, 44100, 16, 200))
put('wave_reader_fuzz', 'pcm16-stereo', b'\x80\x05\x00\x02' + wav(1, 2, 44100, 16, 300))
put('wave_reader_fuzz', 'pcm8', b'\x01\xf0\xff\x01' + wav(1, 1, 8000, 8, 100))
put('wave_reader_fuzz', 'pcm24', head + wav(1, 2, 48000, 24, 150, odd=True))
put('wave_reader_fuzz', 'pcm32', head + wav(1, 1, 22050, 32, 120))
put('wave_reader_fuzz', 'float32-stereo', head + wav(3, 2, 44100, 32, 100, gen=lambda i, c: (1.5 if i == 3 else 0.25) * (1 if c else -1)))
put('wave_reader_fuzz', 'float64', head + wav(3, 1, 96000, 64, 80))
put('wave_reader_fuzz', 'short-data', head + wav(1, 1, 44100, 16, 50, datasize=100000))
put('wave_reader_fuzz', 'rate1', head + wav(1, 1, 1, 16, 20))
put('wave_reader_fuzz', 'demo-a', b'\x00\x00\x10\x20' + open(os.path.join(demo, 'a.wav'), 'rb').read())

# Analysis files: five range bytes (the top bit of the fifth makes the checksum of a
# current file right), then the file. Version 3 holds logarithmic codes, 2 linear ones.
def orv(n, fft, rate=44100, period=5.0, f0=lambda i: 100.0 + i, version=2, coding=0):
    bins = fft // 2 + 1
    h = bytearray(64)
    h[0:4] = b'SoFr'
    struct.pack_into('<IIIII', h, 4, 0x00010000 + version, n, rate, fft, coding)
    struct.pack_into('<d', h, 24, period)
    b = bytes(h) + b''.join(struct.pack('<d', f0(i)) for i in range(n))
    b += b''.join(struct.pack('<H', (i * 37 + k * 11) & 0xffff) for i in range(n) for k in range(bins))
    b += b''.join(struct.pack('<H', (i * 5 + k * 3) & 0xffff) for i in range(n) for k in range(bins))
    return b
put('analysis_file_fuzz', 'one-frame', b'\x00\x00\x00\x00\x00' + orv(1, 64))
put('analysis_file_fuzz', 'range-1-3', struct.pack('<hhB', 1, 3, 0) + orv(5, 128))
put('analysis_file_fuzz', 'range-neg', struct.pack('<hhB', -4, 2, 0) + orv(3, 64, f0=lambda i: float('nan')))
put('analysis_file_fuzz', 'range-past', struct.pack('<hhB', 8, 100, 0) + orv(10, 64))
put('analysis_file_fuzz', 'range-extremes', struct.pack('<hhB', 0, 0, 0x09) + orv(4, 256))
put('analysis_file_fuzz', 'log-sealed', b'\x00\x00\x00\x00\x80' + orv(6, 128, version=3, coding=2, f0=lambda i: 0.0 if i % 2 else 150.0))
put('analysis_file_fuzz', 'log-unsealed', struct.pack('<hhB', 1, 4, 0) + orv(6, 64, version=3, coding=2))
put('analysis_file_fuzz', 'log-other-coding', b'\x00\x00\x00\x00\x80' + orv(2, 64, version=3, coding=7))
put('analysis_file_fuzz', 'wrong-version', b'\x00\x00\x00\x00\x00' + orv(2, 64)[:4] + b'\x03\x00\x01\x00' + orv(2, 64)[8:])

# The value check: a selector byte (bit 0 makes the checksum right, bit 1 the search
# range), then the file
put('analysis_values_fuzz', 'log-sealed', b'\x03' + orv(6, 128, version=3, coding=2, f0=lambda i: 0.0 if i % 2 else 150.0))
put('analysis_values_fuzz', 'log-any-f0', b'\x01' + orv(4, 64, version=3, coding=2, f0=lambda i: 900.0 * i))
put('analysis_values_fuzz', 'linear', b'\x02' + orv(3, 64, f0=lambda i: 200.0))
put('analysis_values_fuzz', 'linear-saturated', b'\x00' + orv(2, 64)[:64 + 16] + b'\xff' * 66 * 2 + orv(2, 64)[64 + 16 + 132:])

# Saved plug-in state: a byte that shapes the host's stream, then the state
st = struct.pack('<i', 3)
ext = b'Srn2' + struct.pack('<Id', 3, -2.5)
put('plugin_state_fuzz', 'channel', b'\x00' + st)
put('plugin_state_fuzz', 'extended', b'\x00' + st + ext)
put('plugin_state_fuzz', 'extended-byte-by-byte', b'\x01' + st + ext + b'trailing')
put('plugin_state_fuzz', 'foreign-no-seek', b'\x18' + st + b'SrnX' + b'\x00' * 12)
put('plugin_state_fuzz', 'read-fails', b'\x43' + st + ext)
put('plugin_state_fuzz', 'negative-zero-offset', b'\x00' + st + b'Srn2' + struct.pack('<Id', 0, -0.0))
put('plugin_state_fuzz', 'infinite-offset', b'\x00' + st + b'Srn2' + struct.pack('<Id', 1, float('inf')))

# UTAU under Wine: a selector (0 registry, 1 setting.ini, 2 both, split at a zero byte)
reg = (b'WINE REGISTRY Version 2\n;; All keys relative to \\User\n\n'
       b'[Software\\\\Classes\\\\UTAUInstallerArchive\\\\shell\\\\open\\\\command] 1700000000\n'
       b'@="\\"C:\\\\UTAU\\\\utau.exe\\" \\"%1\\""\n\n'
       b'[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\Shell Folders] 1700000000\n'
       b'"AppData"="C:\\\\users\\\\me\\\\AppData\\\\Roaming"\n"Escapes"=str(2):"\\x3042\\t\\\\"\n')
setting = b'Language=ja\r\nVoiceRoot=C:\\voices\\\r\nVoiceRoot=D:\\' + b'x' * 300 + b'\r\n'
put('utau_install_fuzz', 'registry', b'\x00' + reg)
put('utau_install_fuzz', 'setting', b'\x01' + setting)
put('utau_install_fuzz', 'both', b'\x02' + reg + b'\x00' + setting)

# Settings: selector byte (mark, widened), then the text
ini = (b'VoiceRoot=C:\\UTAU\\voice\\\r\nUstPath1=/songs/first.ust\nMorphing1=pre,suf,p1,s1,more\n'
       b'PitchMode1=1\nUstPath8=' + b'x' * 300 + b'\nPitchMode2=99999999999999999999\nMorphing3=,,\nVoiceRoot=again\n')
put('plugin_settings_fuzz', 'le-widened', b'\x05' + ini)
put('plugin_settings_fuzz', 'plain-widened', b'\x04' + ini)
put('plugin_settings_fuzz', 'be-widened', b'\x06' + ini)
put('plugin_settings_fuzz', 'utf8', b'\x03' + ini)
u16 = ini.decode().encode('utf-16-le')
put('plugin_settings_fuzz', 'le-bytes', b'\x01' + u16)
put('plugin_settings_fuzz', 'utf8-jp', b'\x03' + 'UstPath2=/曲/歌.ust\nMorphing2=あ,い,う,え\n'.encode())

# Time code: mode byte, then the block description
def frame(value, amp):
    out = [-amp]; s = 0
    for j in range(8):
        d = (value >> (4 * j)) & 15; out.append(d * amp / 16.0); s += d
    out.append((s % 16) * amp / 16.0)
    return out
blk = [0.0] * 3 + frame(1000, 0.8) + [0.0] * 20
put('plugin_time_code_fuzz', 'raw', b'\x00' + struct.pack('<%df' % len(blk), *blk))
put('plugin_time_code_fuzz', 'symbols', b'\x01' + bytes([0, 0, 16, 8, 14, 3, 0, 0, 0, 0, 0, 6, 0, 17, 18]))
put('plugin_time_code_fuzz', 'clean', b'\x02' + bytes([40, 3]) + struct.pack('<I', 1000) + b'\x00')
put('plugin_time_code_fuzz', 'clean-faint', b'\x02' + bytes([22, 12]) + struct.pack('<I', 0x7fffffff) + b'\x01')
put('plugin_time_code_fuzz', 'poked', b'\x02' + bytes([40, 3]) + struct.pack('<I', 123456) + b'\x02' + bytes([5, 17, 0, 16]))

# Scores: the first byte picks the reader (8-bit UST, UTF-8 UST, USTX)
for sel, rel, name in [(0, 'tests/data/score/realistic.ust', 'ust'), (1, 'tests/data/score/realistic.ust', 'ust-wide'),
                       (2, 'tests/data/score/realistic.ustx', 'ustx'), (0, 'demo/song/demo.ust', 'demo')]:
    put('ust_reader_fuzz', name, bytes([sel]) + open(os.path.join(repo, rel), 'rb').read())
