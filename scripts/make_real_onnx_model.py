"""Writes a small real ONNX language model with random weights, made with the
`onnx` package, that onnxruntime runs with the inputs onnx_runner.py builds:
token ids and an attention mask of shape [batch_size, sequence_length] in,
logits of shape [batch_size, sequence_length, vocabulary] out. The layers are
an embedding, one feed-forward block with a residual and an output
projection; the mask zeroes the embeddings of padding positions.

Usage: python3 scripts/make_real_onnx_model.py OUTPUT
"""

import argparse
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = 256
WIDTH = 64
FEED_FORWARD = 128
OPSET = 17
# The newest IR version the onnxruntime releases of the last years all read.
IR_VERSION = 8


def build(seed=0):
    rng = np.random.default_rng(seed)

    def weight(name, *shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.02).astype(np.float32), name)

    initializers = [
        weight("embed.weight", VOCAB, WIDTH),
        weight("ffn_up.weight", WIDTH, FEED_FORWARD),
        weight("ffn_down.weight", FEED_FORWARD, WIDTH),
        weight("output.weight", WIDTH, VOCAB),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"),
    ]
    nodes = [
        helper.make_node("Gather", ["embed.weight", "input_ids"], ["embedded"]),
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["embedded", "mask3"], ["hidden"]),
        helper.make_node("MatMul", ["hidden", "ffn_up.weight"], ["up"]),
        helper.make_node("Relu", ["up"], ["activated"]),
        helper.make_node("MatMul", ["activated", "ffn_down.weight"], ["down"]),
        helper.make_node("Add", ["hidden", "down"], ["residual"]),
        helper.make_node("MatMul", ["residual", "output.weight"], ["logits"]),
    ]
    dims = ["batch_size", "sequence_length"]
    graph = helper.make_graph(
        nodes,
        "brindlecove test language model",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, dims),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, dims),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, dims + [VOCAB])],
        initializer=initializers,
    )
    model = helper.make_model(graph, producer_name="brindlecove-tests", opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model, full_check=True)
    return model


def write(path, seed=0):
    onnx.save_model(build(seed), str(path))
    return pathlib.Path(path)


def parameter_count():
    return VOCAB * WIDTH + 2 * WIDTH * FEED_FORWARD + WIDTH * VOCAB + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    args = parser.parse_args()
    out = write(args.output)
    print(f"wrote {out} ({out.stat().st_size} bytes, {parameter_count()} parameters)")


if __name__ == "__main__":
    main()
