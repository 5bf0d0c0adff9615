#!/usr/bin/env python3
"""Prints one table of the benchmark results in the JSON files given.

Each row is one case: the system's figure, the raw operation's figure, their
ratio (the system's rate as a share of the raw rate, measured alternating in
one run) and the goal the case is held to, with whether it is met. Counters
the benchmarks set:
  per_s, raw_per_s, ratio   the two rates and their ratio
  goal                      the ratio must reach it
  goal_<name>               counter <name> must reach it
  limit_<name>              counter <name> must not exceed it
  <name>_min, <name>_max      the range of <name> over a case's turns
With repetitions the median is shown.
"""
import json
import sys


def load(paths):
    runs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        program = path.rsplit("/", 1)[-1].removesuffix(".json")
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                runs[(program, b["run_name"])] = {"error": b.get("error_message", "failed")}
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            key = (program, b["run_name"])
            if b.get("run_type") == "aggregate" or key not in runs:
                runs[key] = b
    return runs


def figure(value):
    if value is None:
        return "-"
    for unit, scale in (("M", 1e6), ("k", 1e3)):
        if abs(value) >= scale:
            return f"{value / scale:.3g}{unit}"
    return f"{value:.3g}"


def spread(b, name):
    """The range of a counter over a case's turns, when it has one."""
    low, high = b.get(f"{name}_min"), b.get(f"{name}_max")
    return f" ({figure(low)}-{figure(high)})" if low is not None and high is not None else ""


def goals(b):
    """(text, met) for each goal of a run."""
    out = []
    if "goal" in b and "ratio" in b:
        out.append((f"ratio >= {b['goal']:g}", b["ratio"] >= b["goal"]))
    for name, value in b.items():
        if name.startswith("goal_") and name[5:] in b:
            out.append((f"{name[5:]} >= {figure(value)}", b[name[5:]] >= value))
        if name.startswith("limit_") and name[6:] in b:
            out.append((f"{name[6:]} <= {value:g}", b[name[6:]] <= value))
    return out


def main(paths):
    runs = load(paths)
    rows = [("case", "project", "raw", "ratio", "goal", "met")]
    for (program, name), b in runs.items():
        case = f"{program.removeprefix('bench_')}: {name.removesuffix('/manual_time')}"
        if "error" in b:
            rows.append((case, "-", "-", "-", b["error"], "no"))
            continue
        extra = [f"{k}={figure(b[k])}{spread(b, k)}" for k in ("per_server_cpu_s", "echo_per_server_cpu_s", "server_cpu_us", "echo_cpu_us", "client_cpu_us", "echo_client_cpu_us", "client_cpu_ratio", "slowest_ms", "p99_ms", "slowdown", "without_reuse_per_s", "gain") if k in b]
        project = figure(b.get("per_s")) + ("/s" if "per_s" in b else "")
        if extra:
            project += " (" + ", ".join(extra) + ")"
        ratio = f"{b['ratio']:.2f}{spread(b, 'ratio')}" if "ratio" in b else "-"
        checks = goals(b)
        rows.append((case, project, figure(b.get("raw_per_s")) + ("/s" if "raw_per_s" in b else ""), ratio,
                     "; ".join(text for text, _ in checks) or "-",
                     ("yes" if all(met for _, met in checks) else "no") if checks else ""))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for n, row in enumerate(rows):
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main(sys.argv[1:])
