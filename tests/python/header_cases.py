"""GGUF headers holding a value no model can have, each with what the
readers say about it. Used by the Python tests and by fuzz/make_seeds.py,
which keeps each file as a seed of the GGUF and planning fuzz targets.

A leniently read key is refused: its field is absent, a warning names the
key and the value, and every figure that needed it is absent too. The one
key read strictly, general.parameter_count, fails the read instead.
"""

import struct

import gguf_writer as g

# A 2-layer llama of width 64 (4 heads of 16, 2 KV heads) in F16, header only.
BASE = dict(blocks=2, context=4096, embedding=64, ffn=256, heads=4, heads_kv=2, file_type=1)


def tensor_info(name, dims, ggml_type, offset):
    return (g.string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
            + struct.pack("<IQ", ggml_type, offset))


def tensors():
    out = [("token_embd.weight", [64, 32], 1)]
    for i in range(2):
        out += [(f"blk.{i}.attn_norm.weight", [64], 0), (f"blk.{i}.attn_q.weight", [64, 64], 1),
                (f"blk.{i}.attn_k.weight", [64, 32], 1), (f"blk.{i}.attn_v.weight", [64, 32], 1),
                (f"blk.{i}.attn_output.weight", [64, 64], 1), (f"blk.{i}.ffn_up.weight", [64, 256], 1),
                (f"blk.{i}.ffn_down.weight", [256, 64], 1)]
    return out + [("output_norm.weight", [64], 0), ("output.weight", [64, 32], 1)]


def model_bytes(pairs=()):
    """The base model with `pairs` (key, type, value) replacing its own keys of
    the same name, or added after them."""
    kvs = g.llama_kvs(**BASE)
    for key, vtype, value in pairs:
        kvs = [kv for kv in kvs if kv[0] != key] + [(key, vtype, value)]
    infos = tensors()
    blob = b"".join(tensor_info(n, d, t, i * 65536) for i, (n, d, t) in enumerate(infos))
    return g.gguf_bytes(kvs, tensor_count=len(infos), tensors=blob)


# (name, pairs, the warning (None for an error), the analyze_model keys left
# None, the plan's figures left absent)
KV = ["kv_cache_size_mb"]
CASES = [
    ("embedding-negative", [("llama.embedding_length", g.INT32, -1)],
     "llama.embedding_length = -1 is negative", ["hidden_size"] + KV, ["kv", "compute"]),
    ("embedding-zero", [("llama.embedding_length", g.UINT32, 0)],
     "llama.embedding_length = 0 is below 1", ["hidden_size"] + KV, ["kv", "compute"]),
    ("context-negative", [("llama.context_length", g.INT32, -5)],
     "llama.context_length = -5 is negative", ["context_length"] + KV, []),
    ("context-past-32-bits", [("llama.context_length", g.UINT64, 2**32)],
     "llama.context_length = 4294967296 is above 4294967295", ["context_length"] + KV, []),
    ("heads-negative", [("llama.attention.head_count", g.INT32, -1)],
     "llama.attention.head_count = -1 is negative", ["attention_head_count"] + KV, ["kv"]),
    ("heads-per-layer-negative", [("llama.attention.head_count", g.ARRAY, (g.INT32, [4, -1]))],
     r"llama.attention.head_count\[1\] = -1 is negative", ["attention_head_count"] + KV, ["kv"]),
    ("kv-heads-int8-negative", [("llama.attention.head_count_kv", g.INT8, -1)],
     "llama.attention.head_count_kv = -1 is negative", ["attention_head_count_kv"], []),
    ("blocks-negative", [("llama.block_count", g.INT32, -3)],
     "llama.block_count = -3 is negative", ["layer_count"] + KV, []),
    ("alignment-2-to-63", [("general.alignment", g.UINT64, 2**63)],
     "general.alignment = 9223372036854775808 is above 2147483648", [], ["quantizations"]),
    ("alignment-not-a-power-of-two", [("general.alignment", g.UINT32, 48)],
     "general.alignment = 48 is not a power of two", [], ["quantizations"]),
    ("parameter-count-negative", [("general.parameter_count", g.INT64, -7)],
     None, [], []),
]
