#!/usr/bin/python3
"""Plots the ratio table that bench/compare.sh writes: one group of bars per
figure, one bar per proxy, squid at 1.0."""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def ratio_rows(path):
    rows, in_ratios = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Ratios to squid"):
                in_ratios = True
            elif in_ratios and line.startswith("| ") and not line.startswith("| proxy"):
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                rows.append((cells[0], [float(c) for c in cells[1:]]))
    return rows


def main():
    table, png = sys.argv[1], sys.argv[2]
    rows = ratio_rows(table)
    figures = ["tunnels / core-s", "keep-alive requests / core-s", "MB of 1 MiB bodies / core-s",
               "RSS per idle tunnel, all\n(lower is better)"]
    width = 0.8 / max(len(rows), 1)
    fig, ax = plt.subplots(figsize=(9, 4.5))
    for i, (name, values) in enumerate(rows):
        xs = [x + i * width for x in range(len(figures))]
        bars = ax.bar(xs, values, width, label=name)
        ax.bar_label(bars, fmt="%.2f", fontsize=7)
    ax.axhline(1.0, color="grey", linewidth=0.8)
    ax.set_xticks([x + width * (len(rows) - 1) / 2 for x in range(len(figures))], figures, fontsize=8)
    ax.set_ylabel("ratio to squid (ssl-bump, 1 worker)")
    ax.set_title("ostrelan-proxy against squid, same load and upstream")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=110)


if __name__ == "__main__":
    main()
