#!/usr/bin/env python3
"""Prints the sharing table from bench/share.sh's reports: per number of programs signing
at once, alone and beside a listing program, signatures per second, the calls' p50, p99
and longest, the spread of signatures between programs, and the lister's scans."""
import json
import os
import sys


def main():
    work = sys.argv[1]
    print("programs signing at once through the module (RSA-2048, CKM_RSA_PKCS, back to back):")
    print(f"  {'programs':>8} {'lister':>9} {'sig/s':>7} {'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}"
          f" {'spread: fewest / most':>24} {'lister scans, longest ms':>26}")
    for n in (1, 2, 4, 8):
        for lister in ("none", "100"):
            path = os.path.join(work, f"share.{n}.{lister}.json")
            try:
                with open(path) as f:
                    r = json.load(f)
            except (OSError, ValueError):
                print(f"  {n:>8} {lister:>9}  did not run")
                continue
            counts = [s["signatures"] for s in r["signers"]]
            failed = sum(s["failed"] for s in r["signers"])
            spread = f"{min(counts)} / {max(counts)} ({min(counts) / max(counts):.2f})" \
                if max(counts) else "-"
            lst = r.get("lister")
            lcol = f"{lst['scans']}, {lst['max_ms']:.1f}" if lst else "-"
            note = f"  {failed} failed" if failed else ""
            label = f"{lister} ms" if lister != "none" else "-"
            print(f"  {n:>8} {label:>9}"
                  f" {r['per_second']:7.1f} {r['p50_ms']:7.2f} {r['p99_ms']:7.2f} {r['max_ms']:7.1f}"
                  f" {spread:>24} {lcol:>26}{note}")


if __name__ == "__main__":
    main()
