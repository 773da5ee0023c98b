#!/usr/bin/env python3
"""Prints one table of medians and ratios from the benchmark programs' JSON output."""
import json
import statistics
import sys


def load(paths):
    runs = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue  # a program that ran no benchmark
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                if b.get("error_occurred"):
                    runs.setdefault(b["run_name"].split("/")[0], {"error": b.get("error_message", "error")})
                continue
            r = runs.setdefault(b["run_name"].split("/")[0], {"times": [], "exchanges": []})
            if "times" not in r:
                continue
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            r["times"].append(b["real_time"] * scale)
            if "exchanges" in b:
                r["exchanges"].append(b["exchanges"])
            for k, v in b.items():
                if k.endswith("_cpu_us") or k.endswith("_sleeps"):
                    r.setdefault("counters", {}).setdefault(k, []).append(v)
    return runs


def counter(runs, name, key):
    values = runs.get(name, {}).get("counters", {}).get(key)
    return statistics.median(values) if values else None


def breakdown(runs):
    """Where one exchange's time goes: the sockets' own trips, what is beyond them, and the
    CPU time and sleeps of each process per exchange."""
    ex = median(runs, "BM_Exchange_Random16")
    trips = median(runs, "BM_BareRoundTrips4_TwoConnects")
    if ex is None:
        return
    print("one exchange (TKDR_RANDOM_GEN), where its time goes:")
    print(f"  {'the exchange':72} {ex:8.1f} us")
    relay = median(runs, "BM_BareRelay_TwoConnects")
    if trips is not None:
        print(f"  {'the same socket trips, a connection per call':72} {trips:8.1f} us")
    if relay is not None:
        print(f"  {'the same trips passed on through a third process, as service and key':72}"
              f" {relay:8.1f} us")
    base = relay if relay is not None else trips
    if base is not None:
        print(f"  {'beyond the sockets':72} {ex - base:8.1f} us")
    for proc, label in (("client", "client: driver and client library"),
                        ("daemon", "device service"), ("key", "software key program")):
        cpu = counter(runs, "BM_Exchange_Random16", proc + "_cpu_us")
        sleeps = counter(runs, "BM_Exchange_Random16", proc + "_sleeps")
        if cpu is not None:
            print(f"  {'CPU time of the ' + label:72} {cpu:8.1f} us  ({sleeps:.1f} sleeps)")
    for name, label in (("BM_KeyFrame_Random16", "the key's own work on the frame"),
                        ("BM_InProcess_Random16", "driver and key in one process, no IPC")):
        m = median(runs, name)
        if m is not None:
            print(f"  {label:72} {m:8.1f} us")
    print()


def sign_breakdown(runs):
    """Where RSA-2048 C_Sign's time goes beyond its floor: what the lookup afresh for every
    call, the third process and the frames' own cryptography cost, and what is left."""
    sign = median(runs, "BM_P11_Sign_RsaPkcs2048")
    names = ("BM_BareRoundTrips4", "BM_BareRoundTrips4_TwoConnects", "BM_BareRelay_TwoConnects",
             "BM_OpenSsl_RsaPkcs2048", "BM_InProcess_RsaPrivate2048", "BM_KeyOpenSsl_RsaRaw2048")
    m = [median(runs, n) for n in names]
    r = runs.get("BM_P11_Sign_RsaPkcs2048")
    if sign is None or None in m or not r.get("exchanges"):
        return
    bare, connects, relay, rsa, inproc, raw = m
    ex = statistics.median(r["exchanges"])
    floor = ex * bare + rsa
    rows = (
        ("C_Sign", sign),
        (f"its floor: {ex:.0f} x four bare round trips + the RSA with OpenSSL", floor),
        ("at 25 % overhead C_Sign would take", floor / 0.75),
        (f"{ex:.0f} x a connection per call (the service looked up afresh)", ex * (connects - bare)),
        (f"{ex:.0f} x the third process (service passing messages on to the key)",
         ex * (relay - connects)),
        ("the RSA command's frames on both sides (in one process, less the raw RSA)",
         inproc - raw),
    )
    print("RSA-2048 C_Sign (CKM_RSA_PKCS), where its time goes:")
    for label, v in rows:
        print(f"  {label:72} {v:8.1f} us")
    fixed = floor + ex * (relay - bare) + inproc - raw
    print(f"  {'the floor with these added':72} {fixed:8.1f} us"
          f"  ({100 * (fixed - floor) / fixed:.1f} % overhead)")
    print(f"  {'beyond these':72} {sign - fixed:8.1f} us")
    print()


def median(runs, name):
    r = runs.get(name)
    if not r or "times" not in r or not r["times"]:
        return None
    return statistics.median(r["times"])


def main():
    args = sys.argv[1:]
    require = []
    if args and args[0].startswith("--require="):
        require = [n for n in args[0].split("=", 1)[1].split(",") if n]
        args = args[1:]
    runs = load(args)
    missing = [n for n in require
               if not any(k.startswith(n) and "times" in r for k, r in runs.items())
               or any(k.startswith(n) and "error" in r for k, r in runs.items())]
    floor = median(runs, "BM_BareRoundTrips4")
    one_trip4 = floor
    print(f"{'benchmark':36} {'median us':>11} {'exch':>5}  note")
    for name, r in runs.items():
        if "error" in r:
            print(f"{name:36} {'-':>11} {'-':>5}  skipped: {r['error']}")
            continue
        m = statistics.median(r["times"])
        ex = statistics.median(r["exchanges"]) if r["exchanges"] else 0
        print(f"{name:36} {m:11.1f} {ex:5.1f}")
    print()

    def ratio(a, b, label):
        ma, mb = median(runs, a), median(runs, b)
        if ma is None or mb is None or mb == 0:
            print(f"{label:74} n/a")
        else:
            print(f"{label:74} {ma / mb:6.2f}")

    breakdown(runs)
    sign_breakdown(runs)
    ratio("BM_Exchange_Random16", "BM_BareRoundTrips4",
          "one exchange / four bare round trips (target <= 1.3)")
    ratio("BM_Exchange_Random16", "BM_BareRoundTrips4_TwoConnects",
          "one exchange / the same trips with a connection per call (target <= 1.5)")
    ratio("BM_SoftHsm_Sign_RsaPkcs2048", "BM_P11_Sign_RsaPkcs2048",
          "SoftHSM2 C_Sign / our C_Sign (RSA-2048, CKM_RSA_PKCS)")
    # Overhead of C_Sign beyond its floor: exchanges x one floor exchange + the key's own
    # cryptography (the same private-key operation with OpenSSL).
    for sign, crypto in (("BM_P11_Sign_RsaPkcs2048", "BM_OpenSsl_RsaPkcs2048"),
                         ("BM_P11_Sign_Sm2", "BM_OpenSsl_Sm2Sign")):
        ms, mc = median(runs, sign), median(runs, crypto)
        r = runs.get(sign)
        if ms is None or mc is None or one_trip4 is None or not r.get("exchanges"):
            print(f"{'overhead of ' + sign:74} n/a")
            continue
        ex = statistics.median(r["exchanges"])
        floor_us = ex * one_trip4 + mc
        label = "overhead of " + sign + " beyond its floor"
        if sign == "BM_P11_Sign_RsaPkcs2048":
            label += " (target <= 25 %)"
        print(f"{label:74} {100 * (ms - floor_us) / ms:5.1f} %"
              f"  (floor {floor_us:.1f} us = {ex:.0f} x {one_trip4:.1f} + {mc:.1f})")
    # The software key's CPU time per RSA-2048 C_Sign against its one RSA frame (the key's
    # own work, in one process) and the raw private-key operation inside it.
    key_cpu = counter(runs, "BM_P11_Sign_RsaPkcs2048", "key_cpu_us")
    frame = median(runs, "BM_KeyFrame_RsaPrivate2048")
    raw = median(runs, "BM_KeyOpenSsl_RsaRaw2048")
    if None not in (key_cpu, frame, raw):
        print(f"{'key CPU per RSA-2048 C_Sign / its RSA frame / the raw RSA in it':74}"
              f" {key_cpu:.1f} / {frame:.1f} / {raw:.1f} us")
    gs = median(runs, "BM_P11_GetSlotList_TokenPresent")
    if gs is not None:
        print(f"{'C_GetSlotList(CK_TRUE) (target <= 1000 us)':74} {gs:8.1f} us")
    if missing:
        print("benchmarks that did not run: " + ", ".join(missing), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
