"""GGUF files written and read by the installed `gguf` package, in a child
Python: other test modules put a stand-in package named gguf first on this
process's sys.path."""

import json
import subprocess
import sys

_SCRIPT = r"""
import json, sys
sys.path = [p for p in sys.path if not p.endswith("gguf_standin")]
import numpy as np
import gguf

job = json.loads(sys.argv[1])
if job["op"] == "write":
    w = gguf.GGUFWriter(job["path"], "llama")
    for key, kind, value in job["kvs"]:
        getattr(w, "add_" + kind)(key, value) if kind in ("uint32", "uint64") else getattr(w, "add_" + kind)(value)
    for name, shape, dtype in job["tensors"]:
        data = np.ones(shape, dtype=dtype) if dtype == "float32" else np.zeros(shape, dtype=dtype)
        w.add_tensor(name, data)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    print("{}")
else:
    r = gguf.GGUFReader(job["path"])
    print(json.dumps({"n_elements": sum(int(t.n_elements) for t in r.tensors),
                      "n_bytes": sum(int(t.n_bytes) for t in r.tensors)}))
"""


def _run(job):
    run = subprocess.run([sys.executable, "-c", _SCRIPT, json.dumps(job)], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"the gguf package failed:\n{run.stderr[-3000:]}")
    return json.loads(run.stdout)


def write(path, kvs, tensors):
    """kvs: [(key, kind, value)] with kind a GGUFWriter add_<kind> method
    ("block_count", "uint64", ...); tensors: [(name, shape, numpy dtype name)]."""
    _run({"op": "write", "path": str(path), "kvs": kvs, "tensors": tensors})
    return str(path)


def facts(path):
    """The tensors' total element count and bytes, as the gguf package reads them."""
    return _run({"op": "facts", "path": str(path)})


def write_llama(path, n_layer=2, n_embd=256, n_ff=512, n_vocab=512, ctx=2048):
    """A llama-shaped F16 model with F32 norms."""
    kvs = [("block_count", "block_count", n_layer), ("embedding_length", "embedding_length", n_embd),
           ("feed_forward_length", "feed_forward_length", n_ff), ("head_count", "head_count", 4),
           ("head_count_kv", "head_count_kv", 2), ("context_length", "context_length", ctx),
           ("file_type", "file_type", 1)]
    kv = n_embd // 2
    tensors = [("token_embd.weight", [n_vocab, n_embd], "float16")]
    for i in range(n_layer):
        p = f"blk.{i}."
        tensors.append((p + "attn_norm.weight", [n_embd], "float32"))
        for name, shape in [("attn_q", [n_embd, n_embd]), ("attn_k", [kv, n_embd]), ("attn_v", [kv, n_embd]),
                            ("attn_output", [n_embd, n_embd]), ("ffn_gate", [n_ff, n_embd]),
                            ("ffn_up", [n_ff, n_embd]), ("ffn_down", [n_embd, n_ff])]:
            tensors.append((p + name + ".weight", shape, "float16"))
        tensors.append((p + "ffn_norm.weight", [n_embd], "float32"))
    tensors += [("output_norm.weight", [n_embd], "float32"), ("output.weight", [n_vocab, n_embd], "float16")]
    return write(path, kvs, tensors)
