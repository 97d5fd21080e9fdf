"""Reads the logs of scripts/bench and prints one table: the median of every
figure over the runs, its ratio to the peer, whether it meets its aim, and
whether the machine was too loaded or the runs too far apart to trust it."""
import statistics
import sys

# A run began with more tasks running or waiting for a core than this share of
# the cores: the figures of both roads were taken on a busy machine.
LOADED_SHARE = 0.5
# Runs whose ratios differ by more than this factor do not agree on a figure.
NOISY_SPREAD = 1.5
# Kinds that hold an absolute figure of ours, with no peer: bound (at most aim),
# floor (at least aim).
ABSOLUTE = ("bound", "floor")


def read(paths):
    figures = {}  # name -> {"kind", "aim", "runs": [(ours, peer, loaded)]}
    failed = []
    for path in paths:
        loaded = False
        rows = []
        with open(path) as f:
            for line in f:
                w = line.split()
                if w[:1] == ["load"]:
                    loaded |= float(w[1]) > LOADED_SHARE * int(w[2])
                elif w[:1] == ["failed"]:
                    failed.append(path)
                elif w[:1] == ["figure"] and len(w) == 6:
                    rows.append((w[1], w[2], float(w[3]), float(w[4]), float(w[5])))
        for kind, name, ours, peer, aim in rows:
            entry = figures.setdefault(name, {"kind": kind, "aim": aim, "runs": []})
            entry["runs"].append((ours, peer, loaded))
    return figures, failed


def ratio(ours, peer):
    if peer == 0:
        return 1.0 if ours == 0 else float("inf")
    return ours / peer


# A figure that has no aim (a ratio with aim 0, a share) is shown for comparison and judged by nobody.
FIGURE_ONLY = "a figure only: no aim"


def verdict(kind, aim, ours, peer, r):
    if kind == "ratio":
        return FIGURE_ONLY if aim == 0 else ("ok" if r <= aim else f"MISS (aim <= {aim:g}x)")
    if kind == "share":
        return FIGURE_ONLY
    if kind == "atleast":
        return "ok" if r >= aim else f"MISS (aim >= {aim:g}x)"
    if kind == "atmost":
        return "ok" if ours <= peer else "MISS (aim <= peer)"
    if kind == "bound":
        return "ok" if ours <= aim else f"MISS (aim <= {aim:g})"
    if kind == "floor":
        return "ok" if ours >= aim else f"MISS (aim >= {aim:g})"
    return "-"


def main():
    figures, failed = read(sys.argv[1:])
    print(f"{'figure':<24} {'ours':>10} {'peer':>10} {'ours/peer':>10}  {'runs':>4}  verdict / trust")
    for name, e in figures.items():
        runs = e["runs"]
        ours = statistics.median(o for o, _, _ in runs)
        peer = statistics.median(p for _, p, _ in runs)
        absolute = e["kind"] in ABSOLUTE
        ratios = [o for o, _, _ in runs] if absolute else [ratio(o, p) for o, p, _ in runs]
        r = float("nan") if absolute else statistics.median(ratios)
        notes = [verdict(e["kind"], e["aim"], ours, peer, 0 if absolute else r)]
        loaded = sum(1 for *_, l in runs if l)
        if loaded:
            notes.append(f"machine loaded in {loaded} of {len(runs)} runs: not to be trusted")
        finite = [x for x in ratios if x not in (0, float("inf"))]
        if len(finite) > 1 and max(finite) / min(finite) > NOISY_SPREAD:
            notes.append(f"runs disagree ({min(finite):.2f}..{max(finite):.2f})")
        peer_text = "-" if absolute else f"{peer:.3f}"
        ratio_text = "-" if absolute else f"{r:.2f}"
        print(f"{name:<24} {ours:>10.3f} {peer_text:>10} {ratio_text:>10}  {len(runs):>4}  {'; '.join(notes)}")
    for path in failed:
        print(f"a run failed: {path.rsplit('/', 1)[-1]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
