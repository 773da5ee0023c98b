#!/usr/bin/env python3
"""Writes the seeds of fuzz_service_request: the five requests with arguments of the
types they take, and an open-send-receive-close course."""
import pathlib

HERE = pathlib.Path(__file__).parent
INT, NEG, WANTED, TEXT, FRAME = 0, 1, 3, 6, 7
def req(method, *args):
    b = bytearray([method, len(args)])
    for a in args:
        b += bytes(a)
    return bytes(b)
handle = [INT, 1]
seeds = {
    "enum": req(0),
    "open": req(1, [INT, 0]),
    "close": req(2, handle),
    "send": req(3, handle, [FRAME, 0]),
    "recieve": req(4, handle, [WANTED, 1]),
    "course": req(1, [INT, 0]) + req(3, handle, [FRAME, 0]) + req(4, handle, [WANTED, 1])
              + req(2, handle),
    "text_method": bytes([0xF0, 0, TEXT, 4]) + b"SCSI",
}
out = HERE / "seeds"
out.mkdir(exist_ok=True)
for name, b in seeds.items():
    (out / name).write_bytes(b)
