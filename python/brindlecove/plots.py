"""Pictures of a memory plan and of a tuning run, drawn with matplotlib's Agg
and SVG canvases (never pyplot, so nothing global changes and no display is
needed). matplotlib comes with the `plot` extra: `pip install brindlecove[plot]`.

`plan_figure` and `tune_figure` build a Figure from a plan's or report's JSON
(or the objects themselves); `plot_plan` and `plot_tune` also write it, whole
or not at all, to a .svg or .png file, and are what `MemoryPlan.plot` and
`TuneReport.plot` call.
"""

import json
import os
import tempfile

INSTALL_HINT = "pip install brindlecove[plot]"
FORMATS = {".svg": "svg", ".png": "png"}
MIB = 1 << 20
GIB = 1 << 30

# One colour per memory part and per quantization, the same in every picture.
PART_COLOURS = {"weights": "#4c72b0", "kv": "#dd8452", "compute": "#55a868", "overhead": "#8c8c8c"}
PART_LABELS = {"weights": "weights", "kv": "KV cache", "compute": "compute buffers", "overhead": "overhead"}
QUANT_COLOURS = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3", "#937860", "#da8bc3", "#8c8c8c"]
WINNER_COLOUR = "#e6a700"

# Stable SVG ids and no creation date: a picture made twice from the same
# figures is the same file, so the checked-in ones change only when they should.
RC = {"svg.fonttype": "none", "svg.hashsalt": "brindlecove", "font.size": 9}


class PlotUnavailable(ImportError):
    """matplotlib is not installed; the message names the extra that brings it."""


def require_matplotlib():
    try:
        import matplotlib  # noqa: F401
        from matplotlib.figure import Figure  # noqa: F401
    except ImportError:
        raise PlotUnavailable(f"drawing needs matplotlib, which is not installed: {INSTALL_HINT}") from None


def plot_format(path):
    """'svg' or 'png' from the file name; anything else is refused before any work."""
    text = os.fspath(path)
    fmt = FORMATS.get(os.path.splitext(text)[1].lower())
    if fmt is None:
        raise ValueError(f"a plot is written as .svg or .png, not {os.path.basename(text)!r}")
    return fmt


def _document(obj):
    if isinstance(obj, dict):
        return obj
    if isinstance(obj, str):
        return json.loads(obj)
    return json.loads(obj.to_json())


# --- the memory plan ---------------------------------------------------------


def _unit(largest):
    return (GIB, "GiB") if largest >= GIB else (MIB, "MiB")


def _fmt(value, unit):
    scale, name = unit
    return f"{value / scale:,.1f} {name}"


def plan_bars(plan):
    """One bar per quantization: {name, is_source, parts: {weights, kv,
    compute, overhead} in bytes, total, tokens_per_sec, gpu_layers}. The
    parts add up to the bytes the plan puts on the CPU; the weights include
    the CPU backend's repacked copies."""
    kv = (plan.get("kv") or {}).get("bytes") or 0
    compute = plan.get("compute") or {}
    compute = (compute.get("bytes") or 0) + (compute.get("output_bytes") or 0)
    overhead = plan.get("runtime_overhead_bytes") or 0
    entries = plan.get("quantizations") or []
    if not entries:
        # No quantization planned (ONNX, or a type we cannot rank): the file alone.
        weights = plan["weights"]["total_bytes"] + plan["weights"].get("cpu_repack_bytes", 0)
        total = plan.get("cpu_total_bytes") or weights + kv + compute + overhead
        entries = [{"name": plan.get("file_type") or plan.get("format", "model").upper(), "is_source": True,
                    "cpu_total_bytes": total, "gpu_layers": None, "generation_tokens_per_sec": None}]
    bars = []
    for q in entries:
        total = q["cpu_total_bytes"]
        parts = {"weights": max(0, total - kv - compute - overhead), "kv": kv, "compute": compute,
                 "overhead": overhead}
        bars.append({"name": q["name"], "is_source": bool(q.get("is_source")), "parts": parts, "total": total,
                     "tokens_per_sec": q.get("generation_tokens_per_sec"), "gpu_layers": q.get("gpu_layers")})
    return bars


def context_in_ram(plan, bar, available_bytes):
    """The longest context whose KV cache and compute buffers still leave
    this bar's weights room in the available RAM, taking both to grow with
    the context (the compute buffer grows less, so this errs short); None
    without the figures, 0 when even the weights do not fit."""
    kv, cells = plan.get("kv"), (plan.get("kv") or {}).get("cells")
    if not kv or not cells or available_bytes is None:
        return None
    growing = bar["parts"]["kv"] + bar["parts"]["compute"]
    free = available_bytes - (bar["total"] - growing)
    if free <= 0:
        return 0
    tokens = int(free // (growing / cells)) // 256 * 256
    trained = plan.get("trained_context")
    return min(tokens, trained) if trained else tokens


def _hardware_lines(plan, hardware):
    """(label, bytes, style) for the machine's RAM and the memory of each GPU
    the plan places layers on (the detected one, or the one it was asked
    to plan for; none for a CPU-only plan)."""
    lines = []
    ram = (hardware or {}).get("ram") or {}
    if ram.get("total_mb"):
        size = ram["total_mb"] * MIB
        lines.append((f"RAM {_fmt(size, _unit(size))}", size, "-"))
    offloads = [plan["offload"]] if plan.get("offload") else []
    for offload in offloads:
        size = offload["vram_bytes"]
        lines.append((f"VRAM {offload['gpu']} {_fmt(size, _unit(size))}", size, "--"))
    return lines


def plan_figure(plan, hardware=None):
    """The plan as stacked bars, one per quantization; `hardware` is
    profile_hardware()'s JSON (default: this machine's)."""
    require_matplotlib()
    from matplotlib.figure import Figure

    plan = _document(plan)
    if hardware is None:
        import brindlecove

        hardware = brindlecove.profile_hardware().to_json()
    hardware = _document(hardware)
    bars = plan_bars(plan)
    lines = _hardware_lines(plan, hardware)
    tallest = max(b["total"] for b in bars) or 1
    unit = _unit(tallest)
    scale = unit[0]
    # A line far above the bars would flatten them: such lines are named at
    # the top instead of drawn.
    top = tallest * 1.25
    for _, size, _ in lines:
        if size <= tallest * 8:
            top = max(top, size * 1.08)
    available = ((hardware.get("ram") or {}).get("available_mb") or 0) * MIB or None

    fig = Figure(figsize=(9, 5), layout="constrained")
    ax = fig.add_subplot()
    positions = range(len(bars))
    bottoms = [0.0] * len(bars)
    for part in ("weights", "kv", "compute", "overhead"):
        heights = [b["parts"][part] / scale for b in bars]
        if not any(heights):
            continue
        container = ax.bar(positions, heights, 0.6, bottom=bottoms, color=PART_COLOURS[part],
                           label=PART_LABELS[part])
        for patch, b in zip(container, bars):
            patch.set_gid(f"bar-{b['name']}-{part}")
        bottoms = [b + h for b, h in zip(bottoms, heights)]
    for x, b in zip(positions, bars):
        ax.annotate(_fmt(b["total"], unit), (x, b["total"] / scale), xytext=(0, 3),
                    textcoords="offset points", ha="center", va="bottom")
    labels = []
    for b in bars:
        text = b["name"] + (" (this file)" if b["is_source"] else "")
        if b["tokens_per_sec"] is not None:
            text += f"\n{b['tokens_per_sec']:,.1f} tok/s"
        if b["gpu_layers"] is not None and plan.get("offload"):
            text += f"\n{b['gpu_layers']}/{plan['offload']['max_gpu_layers']} layers on GPU"
        fits = context_in_ram(plan, b, available)
        if fits is not None:
            text += "\ndoes not fit RAM" if fits == 0 else f"\nctx ≤ {fits:,} in RAM"
        labels.append(text)
    ax.set_xticks(list(positions), labels)
    off_scale = []
    for label, size, style in lines:
        if size / scale <= top / scale:
            line = ax.axhline(size / scale, color="#c44e52" if style == "-" else "#8172b3", linestyle=style,
                              linewidth=1.2, label=label)
            line.set_gid("limit-" + label.split()[0].lower())
        else:
            off_scale.append(f"{label} (above)")
    ax.set_ylim(0, top / scale)
    ax.set_ylabel(f"memory ({unit[1]})")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    name = os.path.basename(plan.get("model_path") or "model")
    kind = ", ".join(x for x in (plan.get("architecture"), plan.get("file_type")) if x)
    fig.suptitle(f"Memory plan: {name}" + (f" ({kind})" if kind else ""), x=0.01, ha="left", fontweight="bold")
    context = []
    if plan.get("context") is not None:
        context.append(f"context {plan['context']:,} tokens, KV cache {plan.get('kv_type')}")
    offload = plan.get("offload") or {}
    if offload.get("max_context_all_on_gpu") is not None:
        context.append(f"longest context all on the GPU {offload['max_context_all_on_gpu']:,}")
    speed = plan.get("speed")
    if speed and any(b["tokens_per_sec"] is not None for b in bars):
        context.append(f"generation speeds predicted at {speed['threads']} threads, {speed['basis']}")
    lines_text = ["; ".join(context)] if context else []
    if off_scale:
        lines_text.append("; ".join(off_scale))
    ax.set_title("\n".join(lines_text), loc="left", fontsize=8, color="#444444")
    return fig


# --- the tuning run ----------------------------------------------------------


def pareto_front(points):
    """Indices of the points no other point beats: at most the memory and at
    least the speed, better in one. Points are (memory, speed); the result
    runs from the least memory up."""
    order = sorted(range(len(points)), key=lambda i: (points[i][0], -points[i][1]))
    front, best = [], float("-inf")
    for i in order:
        if points[i][1] > best:
            front.append(i)
            best = points[i][1]
    return front


def tune_points(report):
    """The rows drawn: those with figures that did not fail, as dicts of
    index, row, memory, speed and spread."""
    points = []
    for index, row in enumerate(report.get("rows") or []):
        generation = row.get("generation")
        if not generation or row.get("peak_memory_mb") is None or row.get("status") == "failed":
            continue
        spread = (generation.get("stddev") or 0.0) if (generation.get("runs") or 0) > 1 else 0.0
        points.append({"index": index, "row": row, "memory": row["peak_memory_mb"],
                       "speed": generation["mean"], "spread": spread})
    return points


def _row_label(row):
    text = f"{row['quantization']}, {row['threads']} thread{'s' if row['threads'] != 1 else ''}"
    if row.get("tensor_split"):
        text += ", -ts " + ",".join(f"{v:g}" for v in row["tensor_split"]) + f" -ngl {row['gpu_layers']}"
    elif row.get("gpu_layers"):
        text += f", {row['gpu_layers']} GPU layers"
    return text


def tune_figure(report):
    """Generation speed against peak memory for every measured row, with the
    Pareto front, the winner and the limits the run was given."""
    require_matplotlib()
    from matplotlib.figure import Figure

    report = _document(report)
    points = tune_points(report)
    fig = Figure(figsize=(9, 5), layout="constrained")
    ax = fig.add_subplot()
    quantizations = list(dict.fromkeys(r["quantization"] for r in report.get("rows") or []))
    colours = {q: QUANT_COLOURS[i % len(QUANT_COLOURS)] for i, q in enumerate(quantizations)}
    for q in quantizations:
        for full in (True, False):
            mine = [p for p in points if p["row"]["quantization"] == q
                    and (p["row"].get("stage") != "screening") == full]
            if not mine:
                continue
            bars = ax.errorbar([p["memory"] for p in mine], [p["speed"] for p in mine],
                               yerr=[p["spread"] for p in mine], fmt="o", color=colours[q], capsize=3,
                               markersize=6, markerfacecolor=colours[q] if full else "white",
                               label="_nolegend_")
            bars[0].set_gid(f"rows-{q}" + ("" if full else "-screening"))
    # The front among the full-length figures: short screening runs are not
    # comparable with them.
    comparable = [p for p in points if p["row"].get("stage") != "screening"] or points
    front = [comparable[i] for i in pareto_front([(p["memory"], p["speed"]) for p in comparable])]
    if front:
        line, = ax.step([p["memory"] for p in front], [p["speed"] for p in front], where="post",
                        color="#333333", linestyle=":", linewidth=1.2, marker="o", markersize=11,
                        markerfacecolor="none", label="Pareto front")
        line.set_gid("pareto-front")
    best = report.get("best")
    winner = next((p for p in points if p["index"] == best), None)
    if winner is not None:
        star, = ax.plot([winner["memory"]], [winner["speed"]], marker="*", markersize=18, linestyle="none",
                        color=WINNER_COLOUR, markeredgecolor="#333333", label="chosen", zorder=5)
        star.set_gid("winner")
        ax.annotate(f"best: {_row_label(winner['row'])}\n{winner['speed']:,.1f} tok/s, "
                    f"{winner['memory']:,.0f} MB", (winner["memory"], winner["speed"]), xytext=(12, -24),
                    textcoords="offset points", fontsize=8,
                    bbox={"boxstyle": "round,pad=0.2", "facecolor": "white", "edgecolor": "none", "alpha": 0.8})
    settings = report.get("settings") or {}
    limit = settings.get("max_latency_ms")
    if limit:
        line = ax.axhline(1000.0 / limit, color="#c44e52", linestyle="--", linewidth=1.2,
                          label=f"latency limit {limit:g} ms/token ({1000.0 / limit:,.1f} tok/s)")
        line.set_gid("latency-limit")
    budget = settings.get("memory_budget_mb")
    if budget:
        line = ax.axvline(budget, color="#8172b3", linestyle="--", linewidth=1.2,
                          label=f"memory budget {budget:,.0f} MB")
        line.set_gid("memory-budget")
    ax.set_xlabel("peak memory (MB)")
    ax.set_ylabel("generation (tokens/s)")
    # Room above the fastest row (and its error bar) for the winner's star.
    highest = max([p["speed"] + p["spread"] for p in points] + [1000.0 / limit if limit else 0.0, 1.0])
    ax.set_ylim(0, highest * 1.15)
    ax.margins(x=0.08)
    ax.grid(True, color="#e5e5e5", linewidth=0.6)
    from matplotlib.lines import Line2D

    drawn = list(dict.fromkeys(p["row"]["quantization"] for p in points))
    handles = [Line2D([], [], marker="o", linestyle="none", color=colours[q]) for q in drawn]
    labels = list(drawn)
    more_handles, more_labels = ax.get_legend_handles_labels()
    handles += more_handles
    labels += more_labels
    if any(p["row"].get("stage") == "screening" for p in points):
        handles.append(Line2D([], [], marker="o", linestyle="none", color="#666666", markerfacecolor="white"))
        labels.append("hollow: a short screening run")
    ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    model = report.get("model") or {}
    tool = report.get("tool") or {}
    fig.suptitle(f"Tuning: {os.path.basename(model.get('path') or 'model')}", x=0.01, ha="left",
                 fontweight="bold")
    notes = [f"{tool.get('name', '')} {tool.get('version', '')}".strip(),
             f"{settings.get('prompt_tokens')} prompt + {settings.get('gen_tokens')} generated tokens, "
             f"{settings.get('repetitions')} repetitions"]
    left_out = len(report.get("rows") or []) - len(points)
    if left_out:
        notes.append(f"{left_out} row{'s' if left_out != 1 else ''} without figures not drawn")
    if winner is None:
        notes.append("no winner: " + (report.get("best_reason") or "none chosen"))
    ax.set_title("; ".join(n for n in notes if n), loc="left", fontsize=8, color="#444444")
    return fig


# --- writing -------------------------------------------------------------------


def save(fig, path):
    """Writes the figure to `path` (.svg or .png), through a temporary file
    beside it that is renamed into place once whole; a failure leaves what
    was there before untouched."""
    fmt = plot_format(path)
    destination = os.path.abspath(os.fspath(path))
    directory, name = os.path.split(destination)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial", dir=directory)
    except OSError as e:
        raise OSError(f"cannot write the plot {destination}: {e.strerror or e}") from None
    try:
        import matplotlib

        with matplotlib.rc_context(RC), os.fdopen(fd, "wb") as out:
            metadata = {"Date": None} if fmt == "svg" else {"Software": None}
            fig.savefig(out, format=fmt, dpi=120, metadata=metadata)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, destination)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise OSError(f"cannot write the plot {destination}: {e.strerror or e}") from None
        raise
    return fig


def plot_plan(plan, path, hardware=None):
    """Draws `plan` (a MemoryPlan or its JSON) into `path`; returns the Figure."""
    plot_format(path)
    with _rc():
        fig = plan_figure(plan, hardware)
    return save(fig, path)


def plot_tune(report, path):
    """Draws `report` (a TuneReport or its JSON) into `path`; returns the Figure."""
    plot_format(path)
    with _rc():
        fig = tune_figure(report)
    return save(fig, path)


def _rc():
    require_matplotlib()
    import matplotlib

    return matplotlib.rc_context(RC)
