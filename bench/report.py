"""The tables and charts of bench/run.py's figures.

A results file is what `run.py --json` writes: the machine, and per scenario
every run of every tool. From it this module prints the Markdown tables that
run.py prints while it runs, and draws two SVG charts with matplotlib: the
median wall time of every tool in every scenario (wall.svg), and the
scenarios that wait on the network beside the time one link alone takes
there (waiting.svg). Regenerating from the same files gives the same bytes.
"""

import json
import os
import statistics

DOC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "bench")

ORDER = ["S1", "S2", "S3", "S4", "S4x", "S5", "S6", "S7", "S8", "S11a", "S11b", "S12", "S12t",
         "S13", "S13a", "S13b", "S13b1", "S13b2", "S13c", "S13d"]
# Every tool keeps its colour in every panel; quernfeld stands out.
COLORS = {
    "quernfeld": "#e6550d",
    "curl --parallel": "#3182bd",
    "curl --parallel, info too": "#9ecae1",
    "xargs -P 64 curl": "#31a354",
    "aria2c": "#756bb1",
    "wget -i": "#636363",
    "curl -o": "#6baed6",
    "curl /dev/null": "#bdbdbd",
    "dd 32k": "#e7cb94",
}
OTHER_COLOR = "#8c6d31"
LEGEND_COLUMNS = 5
FAILED_COLOR = "#d62728"
# Limits of the network alone and of the disk alone, not peers to beat.
REFERENCES = ("curl /dev/null", "dd 32k")


def load(path):
    with open(path) as f:
        return json.load(f)


def kind(setup):
    if setup.get("at_once"):
        most, retry_after = setup["at_once"]
        return (", streams paced at %s/s, at most %d at once from one address, 503 with %s "
                "beyond" % (setup["rate"], most, "Retry-After: %s" % retry_after
                            if retry_after is not None else "no Retry-After"))
    if setup.get("dead"):
        return ", %d %% of the links dead (404 to their info request)%s" % (
            round(setup["dead"] * 100),
            ", all over TLS 1.3 (nginx as an HTTPS proxy)" if setup.get("proxy_tls") else "")
    if setup.get("untrusted"):
        return ", TLS 1.3 with an untrusted certificate"
    if setup.get("tls"):
        return ", TLS 1.3 and HTTP/%s" % ("2" if setup["tls"] == "h2" else "1.1")
    if setup.get("delay"):
        return ", %d ms round trip" % round(setup["delay"] * 2000)
    if setup.get("rate"):
        return ", each stream paced at %s/s" % setup["rate"]
    if setup.get("limit"):
        rate, burst, retry_after = setup["limit"][:3]
        shape = setup["limit"][3] if len(setup["limit"]) > 3 else "wait"
        if shape == "chance":
            return ", %d %% of the info requests refused at random" % round(rate * 100)
        if shape == "window":
            return (", info limited to %s in each second, 429 with Retry-After to its end"
                    % format(rate, ","))
        return (", info limited to %s a second, burst %d%s, 429 with %s beyond"
                % (format(rate, ","), burst, " going at once" if shape == "nodelay" else "",
                   "Retry-After: %s" % retry_after if retry_after is not None
                   else "no Retry-After"))
    return ""


def rate_bytes(rate):
    """nginx's rate, such as "2k", in bytes a second."""
    units = {"k": 1 << 10, "m": 1 << 20}
    return int(rate[:-1]) * units[rate[-1].lower()] if rate[-1].isalpha() else int(rate)


def human(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return "%d %s" % (n // size, unit)
    return "%d B" % n


def where(machine):
    if machine["taskset"]:
        return "taskset -c " + machine["taskset"]
    return "no taskset"


def header(results):
    m = results["machine"]
    versions = "; ".join(v.rstrip(".") for v in m["versions"].values() if v)
    text = ("Machine: %d cores online (%s); runs: %d each, interleaved; medians.\n\n"
            % (m["cores_online"], where(m), results["runs"]))
    text += "Tree %s, %s; %s.\n\n" % (m["commit"], m["date"], versions)
    if m.get("stdout"):
        text += "Standard output: %s.\n\n" % m["stdout"]
    if results.get("notes"):
        text += results["notes"] + "\n\n"
    return text


def median_of(runs, key, ok_only=False):
    values = [r[key] for r in runs if not (ok_only and r["problem"])]
    return statistics.median(values) if values else None


def table(entry, cores):
    """The Markdown table of one scenario, its medians over every run."""
    links, size, results = entry["links"], entry["size"], entry["tools"]
    total_mib = links * size / (1 << 20)
    med = {t: {k: median_of(rs, k) for k in ("wall", "cpu", "rss")} for t, rs in results.items()}
    for t, rs in results.items():
        if rs and rs[0].get("shown") is not None:
            med[t]["shown"] = statistics.median(r["shown"] / r["wall"] for r in rs)
            med[t]["size"] = max(r["shown"] for r in rs)
    real_peers = [p for p in entry["peers"] if p not in REFERENCES] or ["quernfeld"]
    best = min(real_peers, key=lambda p: med[p]["wall"])
    lines = ["### %s: %d link%s of %s%s, %d cores\n" % (
        entry["name"], links, "s" if links > 1 else "", human(size), entry["kind"], cores)]
    lines.append("| tool | wall s | MiB/s | CPU s (user+sys) | peak RSS MiB "
                 "| wall ÷ best peer (%s) | runs ok |" % best)
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for tool, m in med.items():
        ok = sum(1 for r in results[tool] if not r["problem"])
        lines.append("| %s | %.2f | %.0f | %.2f | %.1f | %.2f | %d/%d |" % (
            tool, m["wall"], total_mib / m["wall"], m["cpu"], m["rss"],
            m["wall"] / med[best]["wall"], ok, len(results[tool])))
    lines.append("")
    one = entry.get("one_link")
    if one:
        n = len(one["runs"])
        lines.append("One link alone in this setup (quernfeld, %d run%s): %.2f s.\n"
                     % (n, "s" if n > 1 else "", median_of(one["runs"], "wall")))
    flights = [r.get("in_flight") for r in results.get("quernfeld", [])]
    # A limit of streams at once makes the waves, not the open files.
    if one and flights and all(flights) and not entry.get("setup", {}).get("at_once"):
        # What the streams in flight add to what one link alone holds, and
        # the waves that the descriptor limit makes of the list.
        # Streams are counted only where they are paced (run.py).
        rate = entry["setup"]["rate"]
        alone = median_of(one["runs"], "rss")
        most = max(flights)
        waves = -(-links // most)
        per = (med["quernfeld"]["rss"] - alone) * 1024 / most
        # The time a stream takes at the pace asked for, without the burst
        # with which the server starts.
        paced = size / rate_bytes(rate)
        lines.append("quernfeld: at most %s streams in flight (open files, sampled every "
                     "second), in %d wave%s; peak RSS %.1f MiB, one link alone %.1f MiB: "
                     "%.1f KiB a stream in flight. Wall %.2f s: %.2f × %d wave%s of the "
                     "%.0f s a stream takes at %s/s.\n"
                     % (format(most, ","), waves, "s" if waves > 1 else "",
                        med["quernfeld"]["rss"], alone, per, med["quernfeld"]["wall"],
                        med["quernfeld"]["wall"] / (waves * paced), waves,
                        "s" if waves > 1 else "", paced, rate))
    setup = entry.get("setup", {})
    floor = None
    if setup.get("at_once"):
        # What the limit allows: the list in waves of that many at once, a
        # stream's time each, as one link alone takes it (nginx sends the
        # first second's worth at once).
        per = median_of(one["runs"], "wall") if one else size / rate_bytes(setup["rate"])
        floor = links / setup["at_once"][0] * per
    elif setup.get("limit"):
        # What the limit allows: the list at the rate, or, for a share
        # refused at random, the same list with no refusal (S3's wall).
        limit = setup["limit"]
        floor = links / limit[0]
        if len(limit) > 3 and limit[3] == "chance":
            floor = entry.get("unlimited_wall") or float("nan")
    if floor is not None:
        for tool, rs in results.items():
            lines.append("%s: links failed %s of %s (median %d); wall %.2f s, %.2f × the %.1f s "
                         "that the limit allows.\n"
                         % (tool, ", ".join(str(r["failed"]) for r in rs), format(links, ","),
                            statistics.median(r["failed"] for r in rs), med[tool]["wall"],
                            med[tool]["wall"] / floor, floor))
    if entry.get("setup", {}).get("dead"):
        # Each list against the one with none dead: the connections nginx
        # accepted, the wall and the CPU.
        base = [t for t in results if t != "quernfeld"]
        counts = {t: median_of(rs, "connections") for t, rs in results.items()}
        for tool, rs in results.items():
            lines.append("%s: links failed %s (median %d); connections nginx accepted %s "
                         "(median %s).\n"
                         % (tool, ", ".join(str(r["failed"]) for r in rs),
                            statistics.median(r["failed"] for r in rs),
                            ", ".join(format(r["connections"], ",") for r in rs),
                            format(round(counts[tool]), ",")))
        if base:
            b = base[0]
            lines.append("With dead links against none: connections %.2f ×, wall %.2f ×, "
                         "CPU %.2f ×.\n"
                         % (counts["quernfeld"] / counts[b], med["quernfeld"]["wall"] / med[b]["wall"],
                            med["quernfeld"]["cpu"] / med[b]["cpu"]))
    shown = {t: m["shown"] for t, m in med.items() if "shown" in m}
    if shown:
        lines.append("Display output: " + "; ".join("%s %s/s" % (t, human(int(b)))
                                                    for t, b in shown.items()) + ".\n")
        sizes = {t: m["size"] for t, m in med.items() if "size" in m}
        lines.append("Standard output written, the largest of the runs: "
                     + "; ".join("%s %s bytes" % (t, format(b, ",")) for t, b in sizes.items())
                     + ".\n")
    return "\n".join(lines) + "\n"


def tables(results):
    cores = results["machine"]["cores_used"]
    # In the order they ran, as run.py printed them.
    return header(results) + "".join(table(e, cores) for e in results["scenarios"])


def scenarios(results):
    return sorted(results["scenarios"],
                  key=lambda e: ORDER.index(e["name"]) if e["name"] in ORDER else len(ORDER))


def label(entry, width="short"):
    """The scenario's name, links and size ("S3: 10,000 × 64 KiB") and what
    sets it apart; "short" breaks it over four lines, for under a bar."""
    setup = entry.get("setup", {})
    links, size = format(entry["links"], ","), human(entry["size"])
    if setup.get("untrusted"):
        how = "untrusted TLS"
    elif setup.get("tls"):
        how = "TLS, HTTP/%s" % ("2" if setup["tls"] == "h2" else "1.1")
    elif setup.get("delay"):
        how = "%d ms round trip" % round(setup["delay"] * 2000)
        if width == "short":
            how = "%d ms RTT" % round(setup["delay"] * 2000)
    elif setup.get("rate"):
        how = "paced %s/s" % setup["rate"]
    else:
        how = "loopback"
    if width == "short":
        return "%s\n%s ×\n%s\n%s" % (entry["name"], links, size, how)
    return "%s: %s × %s, %s" % (entry["name"], links, size, how)


def panel_title(results):
    m = results["machine"]
    return "%d cores (%s)" % (m["cores_used"], where(m))


def tool_order(sets):
    seen = []
    for results in sets:
        for entry in results["scenarios"]:
            seen += [t for t in entry["tools"] if t not in seen]
    known = [t for t in COLORS if t in seen]
    return known + [t for t in seen if t not in known]


def pyplot():
    """matplotlib, set up to write the same SVG bytes for the same figures."""
    try:
        import matplotlib
    except ImportError:
        raise SystemExit("drawing the charts needs matplotlib (Debian: python3-matplotlib)")
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    matplotlib.rcParams.update({
        "svg.hashsalt": "quernfeld-bench",  # element ids from a fixed seed, not a random one
        "font.size": 8,
        "axes.titlesize": 9,
        "axes.spines.top": False,
        "axes.spines.right": False,
    })
    return plt


def save(plt, fig, path):
    # No date in the file: the same figures give the same bytes.
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    print(path)


def mark_failed(ax, x, y):
    ax.plot([x], [y], marker="x", color=FAILED_COLOR, markersize=6, markeredgewidth=1.6,
            linestyle="none", zorder=3)


def wall_chart(plt, sets, path):
    """Per scenario, the median wall time of each tool's good runs, one panel
    per results file. A tool with a failed run gets a red cross above its bar
    (or alone, when no run was good)."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.ticker import FuncFormatter
    tools = tool_order(sets)
    widest = max(len(e["tools"]) for results in sets for e in results["scenarios"])
    bar = 0.84 / widest
    walls = [r["wall"] for results in sets for e in results["scenarios"]
             for rs in e["tools"].values() for r in rs]
    low, high = min(walls) / 2, max(walls) * 2.5
    height = 0.7 + 3.3 * len(sets)
    fig, axes = plt.subplots(len(sets), 1, figsize=(8.4, height), squeeze=False)
    failed = False
    for ax, results in zip(axes[:, 0], sets):
        entries = scenarios(results)
        for g, entry in enumerate(entries):
            present = [t for t in tools if t in entry["tools"]]
            for j, tool in enumerate(present):
                x = g + (j - (len(present) - 1) / 2) * bar
                runs = entry["tools"][tool]
                wall = median_of(runs, "wall", ok_only=True)
                if wall is not None:
                    ax.bar(x, wall, bar * 0.92, color=COLORS.get(tool, OTHER_COLOR), zorder=2)
                if any(r["problem"] for r in runs):
                    failed = True
                    mark_failed(ax, x, (wall or low) * 1.5)
        ax.set_yscale("log")
        ax.set_ylim(low, high)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
        ax.set_xticks(range(len(entries)))
        ax.set_xticklabels([label(e) for e in entries], fontsize=7.5, linespacing=1.1)
        ax.set_xlim(-0.55, len(entries) - 0.45)
        ax.set_ylabel("wall time, s (log scale)")
        ax.set_title(panel_title(results), loc="left")
        ax.grid(axis="y", which="major", color="#dddddd", linewidth=0.6, zorder=0)
    handles = [Patch(color=COLORS.get(t, OTHER_COLOR), label=t) for t in tools]
    if failed:
        handles.append(Line2D([], [], marker="x", color=FAILED_COLOR, linestyle="none",
                              markeredgewidth=1.6, label="a run failed (bar: the good runs)"))
    # Title, legend and panels from the top down, in inches of a figure
    # whose height grows with the panels.
    legend_rows = -(-len(handles) // LEGEND_COLUMNS)
    top = 0.2 + 0.17 * legend_rows
    fig.suptitle("Median wall time of %d runs, quernfeld and its peers" % sets[0]["runs"],
                 y=1 - 0.08 / height, va="top", fontsize=10)
    fig.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 1 - 0.28 / height),
               ncol=LEGEND_COLUMNS, frameon=False, fontsize=7.5)
    fig.tight_layout(rect=(0, 0, 1, 1 - top / height))
    save(plt, fig, path)


def waiting_chart(plt, sets, path):
    """The scenarios that wait on the network, on a time axis: each tool's
    median wall time beside the time one link alone takes in that setup."""
    rows = []
    for name in ORDER:
        for results in sets:
            for entry in results["scenarios"]:
                if entry["name"] == name and entry.get("one_link"):
                    rows.append((results, entry))
    if not rows:
        return
    tools = tool_order(sets)
    heights = [0.5 + 0.24 * len(e["tools"]) for _, e in rows]
    fig, axes = plt.subplots(len(rows), 1, figsize=(8.4, 0.5 + sum(heights) + 0.3 * len(rows)),
                             squeeze=False, gridspec_kw={"height_ratios": heights})
    # One time axis for a scenario's panels, one link alone included.
    longest = {}
    for _, entry in rows:
        walls = [r["wall"] for rs in entry["tools"].values() for r in rs]
        walls += [r["wall"] for r in entry["one_link"]["runs"]]
        longest[entry["name"]] = max(walls + [longest.get(entry["name"], 0)])
    for ax, (results, entry) in zip(axes[:, 0], rows):
        present = [t for t in tools if t in entry["tools"]]
        one = median_of(entry["one_link"]["runs"], "wall", ok_only=True)
        end = longest[entry["name"]]
        for y, tool in enumerate(present):
            runs = entry["tools"][tool]
            wall = median_of(runs, "wall", ok_only=True)
            failed = sum(1 for r in runs if r["problem"])
            note = "every run failed"
            if wall is not None:
                ax.barh(y, wall, 0.7, color=COLORS.get(tool, OTHER_COLOR), zorder=2)
                note = "%.1f s" % wall
                if one:
                    note += ", %.1f × one link" % (wall / one)
                if failed:
                    note += "; %d of %d runs failed" % (failed, len(runs))
            if failed:
                mark_failed(ax, (wall or 0) + end * 0.01, y)
            ax.text((wall or 0) + end * 0.025, y, note, va="center", fontsize=7.5,
                    color=FAILED_COLOR if failed else "black")
        title = "%s, %s" % (label(entry, "long"), panel_title(results))
        if one is not None:
            ax.axvline(one, color="#222222", linestyle="--", linewidth=1, zorder=3)
            title += "; dashed: one link alone, %.2f s" % one
        ax.set_yticks(range(len(present)))
        ax.set_yticklabels(present)
        ax.set_ylim(len(present) - 0.3, -0.6)
        ax.set_xlim(0, end * 1.3)
        ax.set_title(title, loc="left")
        ax.grid(axis="x", color="#dddddd", linewidth=0.6, zorder=0)
    axes[-1, 0].set_xlabel("wall time, s")
    fig.suptitle("Waiting on the network: the whole list against one stream's time",
                 fontsize=10)
    fig.tight_layout()
    save(plt, fig, path)


def plot(sets, out):
    """wall.svg and waiting.svg in `out`, one panel per results file, fewest
    cores first."""
    plt = pyplot()
    sets = sorted(sets, key=lambda r: r["machine"]["cores_used"])
    os.makedirs(out, exist_ok=True)
    wall_chart(plt, sets, os.path.join(out, "wall.svg"))
    waiting_chart(plt, sets, os.path.join(out, "waiting.svg"))
