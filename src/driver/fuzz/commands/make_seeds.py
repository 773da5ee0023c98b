#!/usr/bin/env python3
"""Writes the seeds of fuzz_driver_commands: per command of the target, answers of the
length the command expects, plain or encrypted as the key sends them."""
import pathlib

HERE = pathlib.Path(__file__).parent
ENC, MAC, OK = 0x01, 0x02, 0x04
# command -> (argument, [(control, payload length), ...]) for the exchanges after the refresh
SEEDS = {
    0: (0, [(OK, 256)]), 1: (0, [(OK, 0)]), 2: (0, [(OK, 1)]), 3: (2, [(OK, 31)]),
    4: (0, [(OK, 16)]), 5: (0, [(OK, 12)]), 6: (0, [(OK, 256)]), 7: (0, [(OK, 1)]),
    8: (0, [(OK, 300)]), 9: (0, [(OK, 0)]), 10: (3, [(OK, 1)]), 11: (16, [(OK, 16)]),
    12: (0, [(OK, 1)]), 13: (1, [(OK, 2)]), 14: (0, [(OK | ENC, 260)]),
    15: (1, [(OK | ENC, 68)]), 16: (0, [(OK | ENC, 128)]), 17: (0, [(OK | ENC, 128)]),
    18: (32, [(OK | ENC, 64)]), 19: (20, [(OK | ENC, 117)]), 20: (0, [(OK | ENC, 17)]),
    21: (15, [(OK | MAC, 16)]), 22: (0, [(OK | ENC, 16)]), 23: (0, [(OK, 16), (OK, 0)]),
}
out = HERE / "seeds"
out.mkdir(exist_ok=True)
for cmd, (arg, answers) in SEEDS.items():
    b = bytearray([cmd, arg])
    for ctl, n in answers:
        b += bytes([ctl, 0x90, 0x00, n >> 8, n & 0xFF]) + bytes((i * 7) & 0xFF for i in range(n))
    (out / f"cmd{cmd:02d}").write_bytes(bytes(b))
# The certificate read in parts: 0x6AC0, then full parts and a short last one.
parts = bytearray([8, 0, 0, 0x6A, 0xC0, 0, 0])
for n in (400, 400, 120):
    parts += bytes([OK, 0x90, 0x00, n >> 8, n & 0xFF]) + bytes([0x30]) * n
(out / "cert_parts").write_bytes(bytes(parts))
