"""GGUF files written and read by the real `gguf` package, for the model
reader and plan tests."""

import numpy as np

import gguf


def write(path, kvs, tensors):
    """kvs: [(key, kind, value)] with kind a GGUFWriter add_<kind> method
    ("block_count", "uint64", ...; uint32/uint64 take the key); tensors:
    [(name, shape, numpy dtype name)], F32 ones, others zero."""
    w = gguf.GGUFWriter(str(path), "llama")
    for key, kind, value in kvs:
        if kind in ("uint32", "uint64"):
            getattr(w, "add_" + kind)(key, value)
        else:
            getattr(w, "add_" + kind)(value)
    for name, shape, dtype in tensors:
        maker = np.ones if dtype == "float32" else np.zeros
        w.add_tensor(name, maker(shape, dtype=dtype))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return str(path)


def facts(path):
    """The tensors' total element count and bytes, as the gguf package reads them."""
    r = gguf.GGUFReader(str(path))
    return {"n_elements": sum(int(t.n_elements) for t in r.tensors),
            "n_bytes": sum(int(t.n_bytes) for t in r.tensors)}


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
