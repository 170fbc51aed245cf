"""Writes a real llama-architecture GGUF with random weights, written with the
`gguf` package, that llama.cpp loads and runs: a byte-fallback SentencePiece
vocabulary (any text tokenizes), a chat template, every tensor a llama model
has. Shapes are small by default; `--shape` picks a named one.

Usage: python3 scripts/make_real_model.py OUTPUT [--shape tiny|medium] [--type f32|f16]
"""

import argparse
import pathlib

import numpy as np
import gguf

# Name -> (vocabulary, width, layers, heads, kv heads, feed-forward width, context).
SHAPES = {
    # Row widths of 256 let every K-quant apply to every matrix.
    "tiny": dict(n_vocab=512, n_embd=256, n_layer=2, n_head=4, n_head_kv=2, n_ff=512, n_ctx=2048),
    # About 32 M parameters: a model whose per-layer costs show beside its bytes.
    "small": dict(n_vocab=8000, n_embd=512, n_layer=8, n_head=8, n_head_kv=4, n_ff=1408, n_ctx=4096),
    # A few hundred MB in F16 with the layer mix of a 1B-class model.
    "medium": dict(n_vocab=32000, n_embd=1024, n_layer=12, n_head=16, n_head_kv=4, n_ff=2816, n_ctx=4096),
    # The shape of Llama 3.2 1B: 1.24 B parameters.
    "large": dict(n_vocab=128256, n_embd=2048, n_layer=16, n_head=32, n_head_kv=8, n_ff=8192, n_ctx=8192),
}

CHAT_TEMPLATE = (
    "{% for message in messages %}{{ '<|' + message['role'] + '|>' + message['content'] + '\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|assistant|>' }}{% endif %}"
)


def vocabulary(n_vocab):
    tokens, scores, types = ["<unk>", "<s>", "</s>"], [0.0, 0.0, 0.0], [
        gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    for b in range(256):
        tokens.append(f"<0x{b:02X}>")
        scores.append(0.0)
        types.append(gguf.TokenType.BYTE)
    letters = "abcdefghijklmnopqrstuvwxyz"
    i = 0
    while len(tokens) < n_vocab:
        a, b = letters[i % 26], letters[(i // 26) % 26]
        piece = "\u2581" + a + b if i < 26 * 26 else f"\u2581w{i}"
        tokens.append(piece)
        scores.append(-float(i))
        types.append(gguf.TokenType.NORMAL)
        i += 1
    return tokens, scores, types


def write(path, shape="tiny", dtype="f32", seed=0):
    s = SHAPES[shape]
    rng = np.random.default_rng(seed)
    np_type = np.float32 if dtype == "f32" else np.float16
    file_type = gguf.LlamaFileType.ALL_F32 if dtype == "f32" else gguf.LlamaFileType.MOSTLY_F16
    n_embd, n_ff, n_vocab = s["n_embd"], s["n_ff"], s["n_vocab"]
    head_dim = n_embd // s["n_head"]
    n_embd_kv = head_dim * s["n_head_kv"]

    w = gguf.GGUFWriter(str(path), "llama")
    w.add_name(f"BrindleCove test llama {shape}")
    w.add_context_length(s["n_ctx"])
    w.add_embedding_length(n_embd)
    w.add_block_count(s["n_layer"])
    w.add_feed_forward_length(n_ff)
    w.add_head_count(s["n_head"])
    w.add_head_count_kv(s["n_head_kv"])
    w.add_rope_dimension_count(head_dim)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(n_vocab)
    w.add_file_type(file_type)
    tokens, scores, types = vocabulary(n_vocab)
    w.add_tokenizer_model("llama")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)
    w.add_add_bos_token(True)
    w.add_chat_template(CHAT_TEMPLATE)

    def matrix(rows, cols):
        # Filled in slices: a whole 1B-class embedding at once would need
        # several GB of float32 temporaries.
        out = np.empty((rows, cols), dtype=np_type)
        step = max(1, (1 << 22) // cols)
        for at in range(0, rows, step):
            block = rng.standard_normal((min(step, rows - at), cols), dtype=np.float32)
            out[at:at + step] = (block * 0.02).astype(np_type)
        return out

    def norm(n):
        # Norm weights stay F32, as llama.cpp's converters write them.
        return np.ones(n, dtype=np.float32)

    w.add_tensor("token_embd.weight", matrix(n_vocab, n_embd))
    for i in range(s["n_layer"]):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", norm(n_embd))
        w.add_tensor(p + "attn_q.weight", matrix(n_embd, n_embd))
        w.add_tensor(p + "attn_k.weight", matrix(n_embd_kv, n_embd))
        w.add_tensor(p + "attn_v.weight", matrix(n_embd_kv, n_embd))
        w.add_tensor(p + "attn_output.weight", matrix(n_embd, n_embd))
        w.add_tensor(p + "ffn_norm.weight", norm(n_embd))
        w.add_tensor(p + "ffn_gate.weight", matrix(n_ff, n_embd))
        w.add_tensor(p + "ffn_up.weight", matrix(n_ff, n_embd))
        w.add_tensor(p + "ffn_down.weight", matrix(n_embd, n_ff))
    w.add_tensor("output_norm.weight", norm(n_embd))
    w.add_tensor("output.weight", matrix(n_vocab, n_embd))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return pathlib.Path(path)


def parameter_count(shape="tiny"):
    s = SHAPES[shape]
    n_embd, n_ff, n_vocab = s["n_embd"], s["n_ff"], s["n_vocab"]
    n_embd_kv = n_embd // s["n_head"] * s["n_head_kv"]
    per_layer = 2 * n_embd + 2 * n_embd * n_embd + 2 * n_embd_kv * n_embd + 3 * n_embd * n_ff
    return 2 * n_vocab * n_embd + n_embd + s["n_layer"] * per_layer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="tiny")
    parser.add_argument("--type", choices=["f32", "f16"], default="f32")
    args = parser.parse_args()
    out = write(args.output, args.shape, args.type)
    print(f"wrote {out} ({out.stat().st_size} bytes, {parameter_count(args.shape)} parameters)")


if __name__ == "__main__":
    main()
