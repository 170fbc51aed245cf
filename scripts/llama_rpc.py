"""llama.cpp RPC servers on this machine, for the tests and the benchmarks:
started on free loopback ports and ended by their caller, and what
llama-cli -v reports each device holding when a model is split across them."""

import pathlib
import re
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether a socket listens on 127.0.0.1:port, as the kernel tables say
    (connecting would be a client the server has to serve)."""
    wanted = f"0100007F:{port:04X}"
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1] == wanted and fields[3] == "0A":
            return True
    return False


class RpcServer:
    """One ggml-rpc-server on 127.0.0.1, its output in `log_dir` when given.
    Raises RuntimeError (with the log's tail) when it does not start."""

    def __init__(self, bin_dir, log_dir=None, threads=None, start_seconds=60):
        self.port = free_port()
        self.endpoint = f"127.0.0.1:{self.port}"
        self.log = pathlib.Path(log_dir) / f"rpc-server-{self.port}.log" if log_dir else None
        args = [str(pathlib.Path(bin_dir) / "ggml-rpc-server"), "-H", "127.0.0.1", "-p", str(self.port)]
        if threads:
            args += ["-t", str(threads)]
        out = open(self.log, "wb") if self.log else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        finally:
            if self.log:
                out.close()
        deadline = time.monotonic() + start_seconds
        while not listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                said = self.log.read_text(errors="replace")[-2000:] if self.log else ""
                raise RuntimeError(f"ggml-rpc-server did not start on {self.endpoint}:\n{said}")
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


BUFFER_LINES = (("weight", r"load_tensors: +(\S+) model buffer size = +([\d.]+) MiB"),
                ("kv", r"llama_kv_cache: +(\S+) KV buffer size = +([\d.]+) MiB"),
                ("compute", r"sched_reserve: +(\S+) compute buffer size = +([\d.]+) MiB"))


def buffer_sizes(stderr_text):
    """llama-cli -v's buffer sizes by (kind, device), in MiB."""
    report = {}
    for kind, pattern in BUFFER_LINES:
        seen = {}
        for device, mib in re.findall(pattern, stderr_text):
            # The host's mapped file comes in pieces beside its repacked copy.
            seen.setdefault("CPU" if device.startswith("CPU") else device, []).append(float(mib))
        for device, values in seen.items():
            # A first pass of the scheduler reports zeros; its last report counts.
            report[(kind, device)] = sum(values) if kind == "weight" else values[-1]
    return report


def buffer_report(bin_dir, model, endpoints, context, ubatch, ts, ngl, timeout=600):
    """Loads `model` split by -ts/-ngl across the servers and the host, and
    returns what each device holds. Raises RuntimeError when llama-cli fails."""
    args = [str(pathlib.Path(bin_dir) / "llama-cli"), "-m", str(model), "--rpc", ",".join(endpoints),
            "-ngl", str(ngl), "-ts", ts, "-c", str(context), "-ub", str(ubatch), "-fit", "off", "-v", "-n", "1",
            "-p", "hi", "-st"]
    run = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    err = run.stderr.decode("utf-8", "replace")
    if run.returncode != 0:
        raise RuntimeError(f"llama-cli exited {run.returncode}:\n{err[-3000:]}")
    return buffer_sizes(err)
