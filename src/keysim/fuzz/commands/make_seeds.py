#!/usr/bin/env python3
"""Writes the seeds of fuzz_keysim_commands: one input per command of its table, wrapped
as the command takes its contents (head bytes, PIN block, encrypted payload)."""
import pathlib

HERE = pathlib.Path(__file__).parent
# Index in the target's command table -> (control, head, contents).
PIN, RIGHT, CHANGE, ENC, AUTH = 0x01, 0x02, 0x04, 0x08, 0x80
def tag(i): return i << 4  # DAT PRI SGN SSL KEY PIN
POS = [0, 0, 0]
SEEDS = {
    0: (0, 0, [0x10]), 3: (0, 0, [0]), 4: (AUTH | PIN | RIGHT, 1, [0]),
    5: (PIN | RIGHT, 1, [0]), 6: (AUTH | PIN | RIGHT | CHANGE, 1, [0]), 7: (AUTH, 0, []),
    8: (0, 0, []), 9: (0, 0, []), 10: (0, 5, [0, 0, 0, 0, 16]),
    11: (AUTH, 5, [0, 0, 0, 0, 4] + [0x41] * 4), 22: (0, 3, POS), 23: (0, 3, POS),
    24: (0, 7, POS + [0, 0, 1, 0x90]), 25: (AUTH, 5, POS + [0, 4] + [0x30] * 4),
    26: (AUTH, 7, POS + [0, 0, 0, 4, 0, 4] + [0x30] * 4), 27: (AUTH, 3, POS),
    34: (AUTH, 3, POS), 35: (AUTH, 4, POS + [1]),
    36: (AUTH | ENC | tag(0), 3, POS + [0] * 32), 37: (AUTH | ENC | tag(0), 3, POS + [0] * 64),
    38: (AUTH | ENC | tag(0), 4, POS + [1] + [0] * 64), 39: (AUTH | ENC | tag(0), 4, POS + [1] + [7] * 32),
    40: (AUTH, 4, [3, 7, 0, 3, 0x61, 0x62, 0x63]),
    41: (AUTH | PIN | RIGHT | ENC | tag(2), 3, POS + [1] * 128),
    42: (AUTH | ENC | tag(0), 3, POS + [1] * 128),
    43: (AUTH | PIN | RIGHT | ENC | tag(1), 4, POS + [2] + [5] * 32),
    44: (AUTH | ENC | tag(0), 4, POS + [1] + [5] * 20),
    45: (0, 3, POS), 46: (AUTH, 4, [0, 0, 5, 0]),
    47: (AUTH | ENC | tag(4), 4, [0, 0, 5, 0] + [9] * 16), 48: (AUTH, 3, POS), 49: (AUTH, 3, POS),
    50: (AUTH | ENC | tag(0), 7, [0, 0, 5, 0, 1, 0, 16] + [3] * 16),
    51: (AUTH, 7, [0, 0, 5, 0, 1, 0, 16] + [3] * 16),
}
out = HERE / "seeds"
out.mkdir(exist_ok=True)
for i in range(52):
    ctl, head, body = SEEDS.get(i, (AUTH, 0, []))
    (out / f"cmd{i:02d}").write_bytes(bytes([i, ctl, head] + body))
