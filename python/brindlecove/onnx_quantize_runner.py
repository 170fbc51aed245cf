"""Make an ONNX model of a given weight precision, for brindlecove's measurements.

Usage:
  python3 onnx_quantize_runner.py   read one JSON request on stdin, print one
                                    JSON reply on stdout

Request: {"input_path": str, "output_path": str, "quantization": str}
Reply:   {"output_path": str}  the file to measure: the written file, or the
                               input itself when it already has that precision
         or {"error": str}

"F16" converts float32 weights to float16 with onnxruntime's converter (the
graph's inputs and outputs keep their types); "Int8" quantizes float32
weights dynamically to signed 8 bits with onnxruntime.quantization. A model
is never made wider than it is: asking a float16 or 8-bit model for a wider
type, or for a type onnxruntime cannot make from it, is an error reply that
says why. So is a copy that would not fit in memory: onnxruntime's tools
hold the whole model, old and new weights, about three times its bytes.

The output appears whole or not at all (see _conversion_protocol.publish),
and nothing is written beside the model: onnxruntime reads it through links
in a private directory inside the staging directory, so the working file it
writes beside what it reads ("<stem>-inferred.onnx") lands there. External
weights are read only from files inside the model's directory, and an output
that would replace the model or one of its weight files is refused.

Needs the Python packages numpy, onnx and onnxruntime.
"""

import os
import shutil
import sys
import tempfile

from _conversion_protocol import (
    ConversionError,
    check_external_location,
    check_not_overwriting,
    check_paths,
    import_packages,
    publish,
    serve,
)

REQUIRED_PACKAGES = ("numpy", "onnx", "onnxruntime")
REQUEST_KEYS = ("input_path", "output_path", "quantization")

# Above this size a model cannot be one protobuf message.
SINGLE_FILE_LIMIT = 2_000_000_000

# onnx and onnxruntime's tools hold the whole model in memory, the new
# weights beside the old and a serialized copy while saving: about three
# times the model's bytes at their peak.
MEMORY_FACTOR = 3

# Narrower precisions rank lower; a model is only ever made narrower.
RANKS = {"F64": 5, "F32": 4, "BF16": 3, "F16": 3, "Int8": 2, "Int4": 1}
MADE_HERE = ("F16", "Int8")

# Operators whose presence means the weights are already stored as integers.
INTEGER_OPERATORS = {
    "DequantizeLinear",
    "DynamicQuantizeLinear",
    "MatMulInteger",
    "ConvInteger",
    "QLinearMatMul",
    "QLinearConv",
    "MatMulNBits",
    "GatherBlockQuantized",
}


def weight_precision(onnx, model):
    """The precision of the model's weights: "Int4" or "Int8" when its graph
    computes with integer weights, otherwise the floating type holding the
    most weight elements ("F32" for a model without float weights)."""
    graph = model.graph
    operators = {node.op_type for node in graph.node}
    if operators & INTEGER_OPERATORS:
        return "Int4" if "MatMulNBits" in operators else "Int8"
    floats = {
        onnx.TensorProto.FLOAT: "F32",
        onnx.TensorProto.FLOAT16: "F16",
        onnx.TensorProto.BFLOAT16: "BF16",
        onnx.TensorProto.DOUBLE: "F64",
    }
    elements = {}
    for tensor in graph.initializer:
        name = floats.get(tensor.data_type)
        if name is None:
            continue
        count = 1
        for dim in tensor.dims:
            count *= dim
        elements[name] = elements.get(name, 0) + count
    if not elements:
        return "F32"
    return max(elements, key=elements.get)


def refusal(own, wanted):
    """Why `wanted` is not made from a model of precision `own`, or None."""
    if own == wanted:
        return None
    if RANKS[own] <= RANKS[wanted]:
        return "the model's weights are already %s; %s would not be narrower" % (own, wanted)
    if own != "F32":
        return "onnxruntime makes %s from float32 weights only; the model's weights are %s" % (
            wanted,
            own,
        )
    return None


def all_tensors(graph):
    """Every tensor the graph holds: initializers, sparse ones, and those in
    node attributes, subgraphs included (onnx loads external data for each)."""
    yield from graph.initializer
    for sparse in graph.sparse_initializer:
        yield sparse.values
        yield sparse.indices
    for node in graph.node:
        for attribute in node.attribute:
            if attribute.HasField("t"):
                yield attribute.t
            yield from attribute.tensors
            if attribute.HasField("g"):
                yield from all_tensors(attribute.g)
            for subgraph in attribute.graphs:
                yield from all_tensors(subgraph)


def external_files(onnx, model, base_dir):
    """The external data files the model's tensors name, each checked to lie
    inside `base_dir`, the model's directory."""
    locations = set()
    for tensor in all_tensors(model.graph):
        if tensor.data_location == onnx.TensorProto.EXTERNAL:
            check_external_location(tensor, base_dir)
            for entry in tensor.external_data:
                if entry.key == "location":
                    locations.add(os.path.normpath(entry.value))
    return sorted(locations)


def linked_source(input_path, locations, view):
    """Links in the empty directory `view` to the model and its external data
    files, where the model's relative locations find them; returns the
    model's link. The link's name is one that neither it nor its
    "-inferred" working file shares with a data file."""
    base = os.path.dirname(os.path.abspath(input_path))
    for location in locations:
        link = os.path.join(view, location)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(os.path.realpath(os.path.join(base, location)), link)
    name = "model"
    while {name + ".onnx", name + "-inferred.onnx"} & set(locations):
        name = "_" + name
    link = os.path.join(view, name + ".onnx")
    os.symlink(os.path.realpath(input_path), link)
    return link


def model_bytes(path, locations):
    """The model file and its external data files, in bytes."""
    directory = os.path.dirname(os.path.abspath(path))
    total = os.path.getsize(path)
    for location in locations:
        try:
            total += os.path.getsize(os.path.join(directory, location))
        except OSError:
            pass  # loading the weights names the missing file itself
    return total


def available_memory_bytes(meminfo="/proc/meminfo"):
    """MemAvailable, or None where the system does not say."""
    try:
        with open(meminfo) as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def memory_refusal(size, available, quantization):
    """Why a `quantization` copy of a model of `size` bytes is not made with
    `available` bytes of memory free, or None."""
    needed = size * MEMORY_FACTOR
    if available is None or needed <= available:
        return None
    return (
        "an %s copy of this %.0f MB model needs about %.0f MB of memory to make; %.0f MB are available"
        % (quantization, size / 1e6, needed / 1e6, available / 1e6)
    )


def write_float16(onnx, model, staging_path, large):
    from onnxruntime.transformers.float16 import convert_float_to_float16

    converted = convert_float_to_float16(model, keep_io_types=True, disable_shape_infer=large)
    save(onnx, converted, staging_path, large)


def write_int8(input_path, staging_path, large):
    from onnxruntime.quantization import QuantType, quantize_dynamic

    quantize_dynamic(
        input_path,
        staging_path,
        weight_type=QuantType.QInt8,
        use_external_data_format=large,
    )


def save(onnx, model, path, large):
    if large:
        onnx.save_model(
            model,
            path,
            save_as_external_data=True,
            all_tensors_to_one_file=True,
            location=os.path.basename(path) + ".data",
        )
    else:
        onnx.save_model(model, path)


def quantize(input_path, output_path, quantization):
    if quantization not in RANKS:
        raise ConversionError(
            "unknown quantization %r; expected one of %s" % (quantization, ", ".join(RANKS))
        )
    check_paths(input_path, output_path)
    modules = import_packages(REQUIRED_PACKAGES)
    onnx = modules["onnx"]
    try:
        # The graph and its inline weights; external weights stay on disk
        # until a copy is known to be needed and to fit.
        model = onnx.load_model(input_path, load_external_data=False)
    except Exception as e:  # noqa: BLE001 - the package's errors have no common base
        raise ConversionError("cannot read ONNX model %s: %s" % (input_path, e)) from None
    own = weight_precision(onnx, model)
    if own == quantization:
        return os.path.abspath(input_path)
    if quantization not in MADE_HERE:
        raise ConversionError(
            "%s models are not made here; only %s" % (quantization, ", ".join(MADE_HERE))
        )
    why = refusal(own, quantization)
    if why is not None:
        raise ConversionError(why)
    base_dir = os.path.dirname(os.path.abspath(input_path))
    locations = external_files(onnx, model, base_dir)
    check_not_overwriting(
        output_path, input_path, [os.path.join(base_dir, location) for location in locations]
    )
    size = model_bytes(input_path, locations)
    why = memory_refusal(size, available_memory_bytes(), quantization)
    if why is not None:
        raise ConversionError(why)
    large = size >= SINGLE_FILE_LIMIT or bool(locations)

    def write(staging_path):
        if quantization == "F16":
            if locations:
                onnx.load_external_data_for_model(model, base_dir)
            write_float16(onnx, model, staging_path, large)
            return
        view = tempfile.mkdtemp(prefix=".source.", dir=os.path.dirname(staging_path))
        try:
            write_int8(linked_source(input_path, locations, view), staging_path, large)
        finally:
            # Before publish moves what the staging directory holds.
            shutil.rmtree(view, ignore_errors=True)

    try:
        return publish(output_path, write)
    except ConversionError:
        raise
    except Exception as e:  # noqa: BLE001 - onnxruntime's tools raise anything
        raise ConversionError(
            "onnxruntime could not make a %s model of %s: %s: %s"
            % (quantization, input_path, type(e).__name__, e)
        ) from None


def main():
    return serve(quantize, REQUEST_KEYS)


if __name__ == "__main__":
    sys.exit(main())
