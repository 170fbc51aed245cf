"""The `brindlecove` command line: profile, analyze, plan, optimize, tune,
convert and launch, each with short aligned output or one JSON document (`--json`).

Progress and warnings go to standard error; standard output holds only the
answer. `--quiet`, on every command, leaves only the warnings and errors
there. Errors are one line on standard error and exit status 1; usage
errors exit 2 (argparse's convention); Ctrl-C exits 130, SIGTERM 143 and
SIGHUP 129, each after the same clean-up: the running tool is ended and
every file the command was making is removed.
"""

import argparse
import importlib.metadata
import importlib.resources
import json
import os
import signal
import sys
import tempfile

import brindlecove

COMMANDS = ("profile", "analyze", "plan", "optimize", "tune", "convert", "launch")
QUANTIZATIONS = ("F16", "Q8_0", "Q4_K_M", "Q4_0")
# Every KV cache type plan() takes (llama.cpp's --cache-type-k/-v names).
KV_TYPES = ("f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "q5_0", "q5_1", "iq4_nl")
# Forces how progress shows: "lines", "terminal" or "off" (README).
PROGRESS_VARIABLE = "BRINDLECOVE_PROGRESS"
# The arguments that name files or folders, by their attribute.
PATH_ARGUMENTS = ("model", "output", "export", "work_dir", "input", "plot")


class CommandError(Exception):
    """A failure the user can act on, printed as one line."""


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP: raised like Ctrl-C's KeyboardInterrupt, so the
    extension ends its children and removes its partial files the same way."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _terminate(signum, frame):
    raise Terminated(signum)


def handle_termination():
    for signum in (signal.SIGTERM, signal.SIGHUP):
        # A signal ignored at start (nohup) stays ignored.
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _terminate)


def sample_model_path():
    return str(importlib.resources.files("brindlecove") / "data" / "sample-1b.gguf")


def model_format(path, named=None):
    if named:
        return named
    return "onnx" if path.lower().endswith(".onnx") else "gguf"


def print_json(value):
    if isinstance(value, str):
        value = json.loads(value)
    json.dump(value, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


def print_table(rows):
    """Rows of (label, value), labels aligned."""
    width = max((len(label) for label, _ in rows), default=0)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")


def note(text):
    print(f"[brindlecove] {text}", file=sys.stderr, flush=True)


def mb(value):
    return "-" if value is None else f"{value:,.0f} MB" if isinstance(value, float) else f"{value:,} MB"


# --- argument checks ---------------------------------------------------------


def positive_number(text):
    """A finite number above zero: a limit or budget of 0, a negative one,
    nan or inf means nothing, and is refused before anything runs."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid float value: {text!r}") from None
    if not (value > 0 and value != float("inf")):
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


def gpu_name(text):
    """An empty name would quietly mean no GPU at all."""
    if not text.strip():
        raise argparse.ArgumentTypeError('must name a GPU such as "4090", or "cpu" for none')
    return text


def endpoint_list(text):
    entries = [e.strip() for e in text.split(",") if e.strip()]
    if not entries:
        raise argparse.ArgumentTypeError("must name at least one HOST:PORT")
    return entries


def check_paths(args):
    """Every file name we hand on, and every path we report back, is text:
    a name that is not valid UTF-8 (it reaches us with surrogate escapes)
    could be neither reported nor written faithfully, so it is one clear
    error rather than a traceback."""
    for attribute in PATH_ARGUMENTS:
        value = getattr(args, attribute, None)
        if not isinstance(value, str):
            continue
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            shown = os.fsencode(value).decode("utf-8", "backslashreplace")
            raise CommandError(f"the path '{shown}' is not valid UTF-8; rename it or link to it "
                               "under a UTF-8 name") from None


def check_plot(args):
    """A plot that cannot be drawn is refused before any work, not after a
    long tune."""
    if getattr(args, "plot", None) is None:
        return
    from brindlecove import plots

    plots.plot_format(args.plot)
    try:
        plots.require_matplotlib()
    except plots.PlotUnavailable as missing:
        raise CommandError(str(missing)) from None


def draw(result, path):
    if path is not None:
        result.plot(path)
        note(f"plot written to {path}")


def version_text():
    try:
        version = importlib.metadata.version("brindlecove")
    except importlib.metadata.PackageNotFoundError:
        version = "unknown (not installed)"
    from brindlecove._tune import llama_cpp_programs

    programs = llama_cpp_programs()
    lines = [f"brindlecove {version}"]
    if not programs:
        lines.append("llama.cpp: not found (neither llama-cli nor llama-bench is on PATH)")
    elif len({p["version"] for p in programs}) == 1:
        lines.append(f"llama.cpp: {programs[0]['version']} ({', '.join(p['path'] for p in programs)})")
    else:
        lines += [f"llama.cpp: {p['name']} {p['version']} ({p['path']})" for p in programs]
    return "\n".join(lines)


class ShowVersion(argparse.Action):
    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_text())
        parser.exit()


# --- subcommands -------------------------------------------------------------


def cmd_profile(args):
    hardware = json.loads(brindlecove.profile_hardware().to_json())
    speed = json.loads(brindlecove.machine_speed(refresh=args.refresh))
    if args.json:
        return print_json({**hardware, "speed": speed})
    cpu, gpu, ram = hardware["cpu"], hardware["gpu"], hardware["ram"]
    rows = [
        ("CPU", f"{cpu['brand'] or 'unknown'}, {cpu['core_count']} cores, SIMD {cpu['simd_level']}"),
        ("RAM", f"{ram['available_mb']:,} MB available of {ram['total_mb']:,} MB"),
    ]
    if gpu:
        detail = f"{gpu['name']}, {gpu['vram_mb']:,} MB VRAM"
        if gpu.get("compute_capability"):
            detail += f", compute {gpu['compute_capability']}"
        rows.append(("GPU", detail))
    else:
        rows.append(("GPU", "none"))
    for point in speed["points"]:
        rows.append((f"speed, {point['threads']} thread{'s' if point['threads'] > 1 else ''}",
                     f"memory read {point['read_bytes_per_sec'] / 1e9:.1f} GB/s, "
                     f"multiply-add {point['flops_per_sec'] / 1e9:.1f} GFLOP/s"))
    probe = "probed while other work ran: figures may be low" if speed["disturbed"] else "probed"
    runs = speed["calibration_runs"]
    rows.append(("speed profile", f"{probe}; calibrated by {runs} measured run{'s' if runs != 1 else ''}"))
    print_table(rows)


def cmd_analyze(args):
    info = brindlecove.analyze_model(args.model)
    if args.json:
        return print_json(info)

    def show(key, value):
        if value is None:
            return "-"
        if key.endswith("_mb"):
            return f"{value:,.1f} MB"
        if isinstance(value, float):
            return f"{value:,.0f}"
        if isinstance(value, int):
            return f"{value:,}"
        return str(value)

    print_table([(key.replace("_", " "), show(key, value)) for key, value in info.items()])


def mib(value):
    return "-" if value is None else f"{value / 1048576:,.1f} MiB"


def plan_rows(plan):
    """Where the memory goes, as (label, value) rows."""
    rows = [
        ("model", f"{plan['model_path']} ({plan['format']}, {plan.get('file_type') or 'type unknown'})"),
    ]
    if plan.get("context") is not None:
        capped = " (capped from %s)" % f"{plan['trained_context']:,}" if plan.get("context_capped") else ""
        rows.append(("context", f"{plan['context']:,} tokens{capped}, KV cache {plan.get('kv_type')}"))
    weights = plan.get("weights") or {}
    layers = weights.get("layer_bytes") or []
    rows.append(("weights", mib(weights.get("total_bytes"))))
    if layers:
        rows.append(("  per layer", f"{mib(max(layers))} x {len(layers)} layers"))
    for key, label in (("token_embedding_bytes", "  token embedding"), ("output_bytes", "  output head"),
                       ("cpu_repack_bytes", "  CPU repacked copies")):
        if weights.get(key):
            rows.append((label, mib(weights[key])))
    kv = plan.get("kv")
    rows.append(("KV cache", mib(kv["bytes"]) if kv else "-"))
    compute = plan.get("compute")
    rows.append(("compute buffers", mib(compute["bytes"]) if compute else "-"))
    if plan.get("runtime_overhead_bytes"):
        rows.append(("runtime overhead", mib(plan["runtime_overhead_bytes"])))
    rows.append(("total on the CPU", mib(plan.get("cpu_total_bytes"))))
    offload = plan.get("offload")
    if offload:
        rows.append(("GPU", f"{offload['gpu']}, {mib(offload['vram_bytes'])} VRAM, "
                            f"{mib(offload['headroom_bytes'])} kept free"))
        rows.append(("  layers on the GPU", f"{offload['gpu_layers']} of {offload['max_gpu_layers']}"))
        rows.append(("  VRAM / RAM", f"{mib(offload['gpu_bytes'])} / {mib(offload['cpu_bytes'])}"))
        if offload.get("max_context_all_on_gpu") is not None:
            rows.append(("  longest context all on GPU", f"{offload['max_context_all_on_gpu']:,} tokens"))
    speed = plan.get("speed")
    for q in plan.get("quantizations") or []:
        label = f"as {q['name']}" + (" (this file)" if q.get("is_source") else "")
        value = f"file {mib(q['file_bytes'])}, total {mib(q['cpu_total_bytes'])}"
        if q.get("generation_tokens_per_sec") is not None:
            value += (f", {q['generation_tokens_per_sec']:.1f} tokens/s generation, "
                      f"{q['prompt_tokens_per_sec']:.1f} prompt (predicted)")
        rows.append((label, value))
    if speed:
        rows.append(("speeds", f"at {speed['threads']} threads, {speed['basis']}"))
    rows += split_rows(plan.get("split"))
    for what, why in (plan.get("absent") or {}).items():
        rows.append((what, f"- ({why})"))
    return rows


def layer_span(share):
    if not share["layer_count"]:
        return "output head only" if share["output_head"] else "no layers"
    first = share["first_layer"]
    span = f"layers {first}-{first + share['layer_count'] - 1}"
    return span + (" + output head" if share["output_head"] else "")


def split_rows(split):
    """The split across devices: each layout's -ngl/-ts and speed, then what
    each device holds in the one we would run (the caller's own first)."""
    if not split:
        return []
    rows = [("split", f"{split['quantization']} over {len(split['devices'])} devices beside this host")]
    chosen = split.get("requested") or split.get("recommended") or split["llama_default"]
    layouts = [split["llama_default"]] + [c for c in split["candidates"] if c != split["llama_default"]]
    if split.get("requested"):
        layouts.insert(0, split["requested"])
    for layout in layouts:
        flags = f"-ngl {layout['gpu_layers']}" + (f" -ts {layout['ts_argument']}" if layout["ts_argument"] else "")
        speed = layout.get("generation_tokens_per_sec")
        value = f"{flags}: " + ("fits" if layout["fits"] else "DOES NOT FIT")
        if speed:
            value += f", {speed:.1f} tokens/s (predicted)"
        if layout.get("max_context"):
            value += f", context up to {layout['max_context']:,}"
        mark = " *" if layout == chosen else ""
        rows.append((f"  {layout['source']}{mark}", value))
    for share in chosen["shares"]:
        limit = f" of {mib(share['limit_bytes'])}" if share.get("limit_bytes") is not None else ""
        where = share["device"] + (f" ({share['endpoint']})" if share.get("endpoint") and share["endpoint"] not in share["device"] else "")
        rows.append((f"  {where}", f"{layer_span(share)}: weights {mib(share['weight_bytes'])}, "
                                   f"KV {mib(share['kv_bytes'])}, compute {mib(share['compute_bytes'])}, "
                                   f"total {mib(share['total_bytes'])}{limit}"
                                   + ("" if share["fits"] else " (does not fit)")))
    if chosen["network_bytes_per_token"]:
        rows.append(("  network per token", f"{chosen['network_bytes_per_token']:,} bytes over "
                                            f"{chosen['network_crossings']} crossings"))
    for warning in split.get("warnings") or []:
        rows.append(("  warning", warning))
    return rows


def cmd_plan(args):
    result = brindlecove.plan(args.model, gpu=args.gpu, context=args.context, kv_type=args.kv_type,
                              threads=args.threads, rpc=args.rpc, tensor_split=args.tensor_split,
                              gpu_layers=args.gpu_layers)
    if args.json:
        print_json(result.to_json())
    else:
        print_table(plan_rows(json.loads(result.to_json())))
    draw(result, args.plot)


def cmd_optimize(args):
    model = args.model
    output = args.output
    if model is None:
        model = sample_model_path()
        note(f"no model given: using the bundled sample ({model}), a 1B-class llama header")
    with tempfile.TemporaryDirectory(prefix="brindlecove-sample-") as scratch:
        if args.model is None and output is None:
            # The sample is a header without weights: a re-quantized copy of it
            # is of no use, and nothing is written beside the package's data
            # or in the caller's folder.
            output = os.path.join(scratch, "sample-1b-optimized.gguf")
        result = brindlecove.optimize(
            model, model_format(model, args.format), gpu=args.gpu, max_latency_ms=args.latency,
            output_path=output, use_cache=not args.no_cache, progress=not args.quiet,
        )
    sample_output = args.model is None and args.output is None
    bundle = None
    if args.export:
        bundle = json.loads(brindlecove.export_ollama(result, args.export))
    if args.json:
        document = json.loads(result.to_json())
        document["output_path"] = None if sample_output else result.output_path
        if bundle is not None:
            document["export"] = bundle
        return print_json(document)
    config = json.loads(result.to_json())["config"]
    # Every figure says where it comes from.
    estimated = {True: " (measured)", False: " (predicted)", None: " (cached)"}[result.measured]
    peak = mb(result.peak_memory_mb)
    if result.context is not None:
        peak += f" at {result.context:,} tokens"
    peak += estimated
    rows = [
        ("model", model),
        ("runtime", result.runtime),
        ("quantization", result.quantization),
        ("threads", result.threads),
        ("batch size", config["batch_size"]),
        ("GPU layers", result.gpu_layers),
        ("throughput", f"{result.tokens_per_sec:.1f} tokens/s{estimated}"),
        ("latency", f"{result.latency_ms:.1f} ms/token{estimated}"),
        ("peak memory", peak),
    ]
    if result.prediction is not None:
        rows.append(("prediction", result.prediction))
    rows += [("note", text) for text in result.notes]
    if sample_output:
        rows.append(("output", "none kept (the bundled sample is a header without weights)"))
    else:
        rows.append(("output", result.output_path or "not written (see the warning above)"))
    if bundle is not None:
        rows.append(("Ollama bundle", bundle["output_dir"]))
        rows += [("", command) for command in bundle["ollama_commands"]]
    print_table(rows)
    if args.model is None:
        note("next, with a model of your own:")
        for command in ("brindlecove plan MODEL.gguf            # where the memory goes, speed per quantization",
                        "brindlecove optimize MODEL.gguf --latency 50   # measured with the real llama.cpp",
                        "brindlecove tune MODEL.gguf            # measure quantizations and threads, fastest first",
                        "brindlecove profile                    # this machine, with its measured speed"):
            note("  " + command)


def split_list(text, convert=str):
    if text is None:
        return None
    try:
        return [convert(item.strip()) for item in text.split(",") if item.strip()]
    except ValueError as error:
        raise CommandError(f"not a list of numbers: {text!r}") from error


def cmd_tune(args):
    report = brindlecove.tune(
        args.model,
        quantizations=split_list(args.quantizations),
        threads=split_list(args.threads, int),
        gpu_layers=split_list(args.gpu_layers, int),
        context=args.context,
        prompt_tokens=args.prompt_tokens,
        gen_tokens=args.gen_tokens,
        repetitions=args.repetitions,
        max_latency_ms=args.latency,
        memory_budget_mb=args.memory_budget,
        time_budget_s=args.time_budget,
        work_dir=args.work_dir,
        keep_files=args.keep_files,
        use_cache=not args.no_cache,
        progress=not args.quiet,
        rpc=args.rpc,
        tensor_splits=args.tensor_split,
    )
    if args.output_format == "json":
        print_json(report.to_json())
    elif args.output_format == "csv":
        sys.stdout.write(report.to_csv())
    else:
        print(report.to_markdown())
    draw(report, args.plot)
    # The report is printed either way; a run that chose nothing failed.
    if report.best is None:
        raise CommandError(f"tune chose no configuration: {report.best_reason}")


def cmd_convert(args):
    source, target = args.input.lower(), args.output.lower()
    if source.endswith(".gguf") and target.endswith(".onnx"):
        written = brindlecove.convert_gguf_to_onnx(args.input, args.output)
    elif source.endswith(".onnx") and target.endswith(".gguf"):
        written = brindlecove.convert_onnx_to_gguf(args.input, output_path=args.output)
    else:
        raise CommandError("convert goes from .gguf to .onnx or from .onnx to .gguf; "
                           f"cannot tell the direction from {args.input!r} and {args.output!r}")
    print(written)


def gib(value):
    return "-" if value is None else f"{value / 1073741824:,.1f} GiB"


def device_rows(devices):
    """What each device holds, one row per device (or per pipeline stage of
    identical GPUs)."""
    rows = []
    for d in devices:
        parts = []
        if d["layer_count"]:
            parts.append(f"layers {d['first_layer']}-{d['first_layer'] + d['layer_count'] - 1}")
        parts += [name for key, name in (("token_embedding", "embedding"), ("output_head", "output head")) if d[key]]
        limit = f" of {gib(d['limit_bytes'])}" if d["limit_bytes"] is not None else ""
        fits = "" if d["fits"] else "  DOES NOT FIT"
        rows.append((d["device"], f"{', '.join(parts) or 'no layers'}: weights {gib(d['weight_bytes'])}, "
                                  f"KV cache {gib(d['kv_bytes'])}, runtime {gib(d['runtime_bytes'])}; "
                                  f"total {gib(d['total_bytes'])}{limit}{fits}"))
    return rows


def cmd_launch(args):
    result = brindlecove.launch(
        args.model, engine=args.engine, gpu=args.gpu, nodes=args.nodes, gpus_per_node=args.gpus_per_node,
        context=args.context, rpc=split_list(args.rpc), head_address=args.head_address,
        gpu_memory_utilization=args.gpu_memory_utilization, quantization=args.quantization,
    )
    # The warnings (an unauthenticated server, an exposed address) are
    # printed whatever the format: they must be read before running anything.
    for warning in result.warnings:
        note(f"Warning: {warning}")
    if args.json:
        return print_json(result.to_json())
    for command in result.commands:
        print(f"# on {command['host'] or 'the host with the model file'}: {command['purpose']}")
        print(command["line"])
    print()
    longest = "" if result.max_context is None else f" (at most {result.max_context:,} fits)"
    print_table([("weights", result.quantization), ("context", f"{result.context:,} tokens{longest}")]
                + device_rows(result.per_device))


# --- the parser ---------------------------------------------------------------


def build_parser():
    parser = argparse.ArgumentParser(
        prog="brindlecove", description="Decide how best to run a local LLM on this machine.")
    parser.add_argument("--version", action=ShowVersion,
                        help="the package's version and the llama.cpp build on PATH")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("profile", help="what this machine has")
    p.add_argument("--refresh", action="store_true", help="probe the machine's speed again")
    p.add_argument("--json", action="store_true", help="one JSON document on stdout")
    p.set_defaults(run=cmd_profile)

    p = sub.add_parser("analyze", help="what a model file says about itself")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--json", action="store_true", help="one JSON document on stdout")
    p.set_defaults(run=cmd_analyze)

    p = sub.add_parser("plan", help="where a model's memory goes (RAM, VRAM, KV cache)")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--gpu", type=gpu_name, metavar="NAME",
                   help='plan for a named GPU such as "4090", or several to split across ("4090,3090"); default: this machine')
    p.add_argument("--rpc", type=endpoint_list, metavar="HOST:PORT[=SIZE],...",
                   help="split across llama.cpp RPC servers: their devices as llama.cpp lists them, "
                        "or HOST:PORT=24GiB given by hand")
    p.add_argument("--tensor-split", metavar="A,B,...", help="llama.cpp's -ts for the split to plan")
    p.add_argument("--gpu-layers", type=int, metavar="N", help="llama.cpp's -ngl for the split to plan")
    p.add_argument("--context", type=int, metavar="N", help="context length in tokens")
    p.add_argument("--kv-type", default="f16", choices=KV_TYPES, help="KV cache type (default: f16)")
    p.add_argument("--threads", type=int, metavar="N", help="threads the speeds are predicted at (default: every core)")
    p.add_argument("--json", action="store_true", help="one JSON document on stdout")
    p.add_argument("--plot", metavar="FILE", help="also draw the plan into FILE (.svg or .png; needs brindlecove[plot])")
    p.set_defaults(run=cmd_plan)

    p = sub.add_parser("optimize", help="choose runtime, quantization, threads and GPU layers")
    p.add_argument("model", nargs="?", metavar="MODEL", help="a .gguf or .onnx file (default: the bundled sample)")
    p.add_argument("--format", choices=("gguf", "onnx"), help="default: from the file's extension")
    p.add_argument("--gpu", type=gpu_name, metavar="NAME", help='plan for a named GPU such as "4090", or "cpu"')
    p.add_argument("--latency", type=positive_number, metavar="MS", help="latency limit per token in milliseconds")
    p.add_argument("--output", metavar="PATH", help="where the re-quantized model goes")
    p.add_argument("--no-cache", action="store_true", help="neither read nor write the result cache")
    p.add_argument("--export", metavar="DIR", help="also write an Ollama bundle there")
    p.add_argument("--json", action="store_true", help="one JSON document on stdout")
    p.set_defaults(run=cmd_optimize)

    p = sub.add_parser("tune", help="measure configurations for real and report the fastest")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--quantizations", metavar="Q,..", help=f"e.g. {','.join(QUANTIZATIONS)}; for ONNX F16,Int8,original (default: choose)")
    p.add_argument("--threads", metavar="N,..", help="thread counts (default: choose)")
    p.add_argument("--gpu-layers", metavar="N,..", help="GPU layer counts (default: choose)")
    p.add_argument("--context", type=int, default=512, metavar="N")
    p.add_argument("--prompt-tokens", type=int, default=128, metavar="N")
    p.add_argument("--gen-tokens", type=int, default=64, metavar="N")
    p.add_argument("--repetitions", type=int, default=3, metavar="N")
    p.add_argument("--latency", type=positive_number, metavar="MS", help="latency limit per token in milliseconds")
    p.add_argument("--memory-budget", type=positive_number, metavar="MB")
    p.add_argument("--time-budget", type=positive_number, metavar="S")
    p.add_argument("--work-dir", metavar="DIR", help="where quantized files are made")
    p.add_argument("--keep-files", action="store_true", help="keep the quantized files")
    p.add_argument("--no-cache", action="store_true", help="measure afresh")
    p.add_argument("--rpc", type=endpoint_list, metavar="HOST:PORT,..",
                   help="measure splits across these llama.cpp RPC servers and this host")
    p.add_argument("--tensor-split", action="append", metavar="A,B,..",
                   help="with --rpc: a -ts to measure (servers' devices first); repeat for more "
                        "(default: the split plan's layouts)")
    p.add_argument("--format", dest="output_format", choices=("md", "csv", "json"), default="md")
    p.add_argument("--plot", metavar="FILE", help="also draw the rows into FILE (.svg or .png; needs brindlecove[plot])")
    p.set_defaults(run=cmd_tune)

    p = sub.add_parser("convert", help="convert GGUF to ONNX or ONNX to GGUF (direction from the extensions)")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("output", metavar="OUTPUT")
    p.set_defaults(run=cmd_convert)

    p = sub.add_parser("launch", help="the commands that start a model across GPUs and hosts (vLLM, llama.cpp RPC)")
    p.add_argument("model", metavar="MODEL", help="a .gguf file (its header is enough)")
    p.add_argument("--engine", choices=("vllm", "llama.cpp"), default="vllm")
    p.add_argument("--gpu", type=gpu_name, metavar="NAME|SIZE",
                   help='GPU model ("4090") or memory ("24GiB"): every GPU for vllm, this host\'s for '
                        'llama.cpp ("cpu" for none); default: the detected one')
    p.add_argument("--nodes", type=int, metavar="N", help="vllm: nodes, one pipeline stage each (default: 1)")
    p.add_argument("--gpus-per-node", type=int, metavar="N", help="vllm: tensor-parallel GPUs per node (default: 1)")
    p.add_argument("--head-address", metavar="ADDR", help="vllm: the head node's address (default: HEAD_IP)")
    p.add_argument("--gpu-memory-utilization", type=positive_number, default=0.9, metavar="F",
                   help="vllm: the share of each GPU's memory vLLM may use (default: 0.9)")
    p.add_argument("--rpc", metavar="H:P=SIZE,..", help="llama.cpp: the RPC servers and their memory, e.g. 10.0.0.2:50052=24GiB")
    p.add_argument("--context", type=int, metavar="N", help="context length in tokens")
    p.add_argument("--quantization", metavar="Q", help="the weights' type (default: the file's own)")
    p.add_argument("--json", action="store_true", help="one JSON document on stdout")
    p.set_defaults(run=cmd_launch)

    for command in sub.choices.values():
        command.add_argument("--quiet", "-q", action="store_true",
                             help="no progress on standard error; warnings and errors still show")
    return parser


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    # The older form `brindlecove [MODEL] [options]` still means optimize.
    if not argv or (argv[0] not in COMMANDS and argv[0] not in ("-h", "--help", "--version")):
        argv.insert(0, "optimize")
    args = build_parser().parse_args(argv)
    if args.quiet:
        # Every call of the command, and anything it starts, reads the same switch.
        os.environ[PROGRESS_VARIABLE] = "off"
    try:
        handle_termination()
        check_paths(args)
        check_plot(args)
        args.run(args)
        sys.stdout.flush()
    except KeyboardInterrupt as stop:
        signum = getattr(stop, "signum", signal.SIGINT)
        print("brindlecove: interrupted" if signum == signal.SIGINT else
              f"brindlecove: terminated by {signal.Signals(signum).name}", file=sys.stderr)
        return 128 + signum
    except (RuntimeError, ValueError, OSError, CommandError) as error:
        message = " ".join(str(error).split())
        print(f"brindlecove: error: {message}", file=sys.stderr)
        return 1
    return 0
