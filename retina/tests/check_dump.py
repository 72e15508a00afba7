#!/usr/bin/python3
"""retinadump on a lossless clip made here by ffmpeg: its PFM maps, read back by numpy, have the
retina's size and finite values, and the ON and OFF channels answer the clip's moving edge."""
import os
import subprocess
import sys
import tempfile

import numpy as np


def read_pfm(path):
    with open(path, 'rb') as f:
        assert f.readline() == b'Pf\n', path
        width, height = (int(v) for v in f.readline().split())
        scale = float(f.readline())
        dtype = '<f4' if scale < 0 else '>f4'
        data = np.frombuffer(f.read(), dtype=dtype)
    assert data.size == width * height, (path, data.size, width, height)
    return data.reshape(height, width)[::-1]


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        width, height, count = 320, 240, 30
        frames = np.zeros((count, height, width, 3), np.uint8)
        for n in range(count):
            frames[n, :, :, :] = 60
            frames[n, :, : 40 + 6 * n, :] = 200   # a bright region whose edge moves right
        clip = os.path.join(tmp, 'edge.mkv')
        subprocess.run(['ffmpeg', '-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'bgr24', '-s', f'{width}x{height}',
                        '-r', '25', '-i', '-', '-c:v', 'ffv1', '-pix_fmt', 'bgr0', clip],
                       input=frames.tobytes(), check=True)
        out = os.path.join(tmp, 'maps')
        os.mkdir(out)
        result = subprocess.run([tool, '--input', clip, '--steps', '40', '--write', '1,12,30', '--out', out],
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert 'retinadump: 30 steps of 320x240' in result.stdout, result.stdout
        for step in (1, 12, 30):
            off = read_pfm(os.path.join(out, f'off_{step:05d}.pfm'))
            on = read_pfm(os.path.join(out, f'on_{step:05d}.pfm'))
            for m in (off, on):
                assert m.shape == (height, width), m.shape
                assert np.all(np.isfinite(m)), step
        on, off = read_pfm(os.path.join(out, 'on_00012.pfm')), read_pfm(os.path.join(out, 'off_00012.pfm'))
        # Light arriving at the moving edge excites the ON channel and silences the OFF channel there.
        # The maps of step 12 answer the frame of step 8 (four links of one step each), edge at x = 82.
        edge = 40 + 6 * 7
        row_on, row_off = on.mean(axis=0), off.mean(axis=0)
        assert abs(int(np.argmax(row_on)) - edge) <= 8, int(np.argmax(row_on))
        assert abs(int(np.argmin(row_off)) - edge) <= 8, int(np.argmin(row_off))
        assert row_on.max() > 300 and row_off.min() < 30, (row_on.max(), row_off.min())
        # The first step still shows the uniform start screen: both channels at their resting 80.
        first = read_pfm(os.path.join(out, 'on_00001.pfm'))
        assert np.allclose(first, 80, atol=0.01), first.min()
        # Bad command lines and inputs fail with a message and a non-zero status.
        for args in (['--pattern', 'plaid'], ['--input', os.path.join(tmp, 'none.mkv')], ['--steps', '0']):
            bad = subprocess.run([tool] + args, capture_output=True, text=True)
            assert bad.returncode != 0 and 'retinadump:' in bad.stderr, (args, bad.returncode, bad.stderr)
    print('1 passed, 0 failed')


if __name__ == '__main__':
    main()
