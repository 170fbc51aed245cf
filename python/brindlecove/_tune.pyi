"""Types of the tuner module: measure configurations and keep the fastest."""

import os

from matplotlib.figure import Figure

__all__ = ["tune", "TuneReport", "llama_cpp_programs", "rpc_devices", "rpc_links"]

class TuneReport:
    @property
    def best(self) -> dict[str, object] | None: ...
    @property
    def best_reason(self) -> str | None: ...
    @property
    def hardware(self) -> dict[str, object]: ...
    @property
    def model(self) -> dict[str, object]: ...
    @property
    def rows(self) -> list[dict[str, object]]: ...
    @property
    def settings(self) -> dict[str, object]: ...
    @property
    def tool(self) -> dict[str, object]: ...
    @property
    def wall_seconds(self) -> float: ...
    def command_line(self, /) -> str | None: ...
    def modelfile(self, /) -> str | None: ...
    def plot(self, path: str | os.PathLike[str]) -> Figure: ...
    def to_csv(self, /) -> str: ...
    def to_json(self, /) -> str: ...
    def to_markdown(self, /) -> str: ...

def tune(
    model_path: str,
    *,
    quantizations: list[str] | tuple[str, ...] | None = None,
    threads: list[int] | tuple[int, ...] | None = None,
    gpu_layers: list[int] | tuple[int, ...] | None = None,
    context: int = 512,
    prompt_tokens: int = 128,
    gen_tokens: int = 64,
    repetitions: int = 3,
    max_latency_ms: float | None = None,
    memory_budget_mb: float | None = None,
    time_budget_s: float | None = None,
    work_dir: str | None = None,
    keep_files: bool = False,
    use_cache: bool = True,
    progress: bool = True,
    run_timeout_s: float = 300.0,
    rpc: str | list[str] | tuple[str, ...] | None = None,
    tensor_splits: list[str] | tuple[str, ...] | None = None,
) -> TuneReport: ...
def llama_cpp_programs() -> list[dict[str, str]]: ...
def rpc_devices(rpc: str | list[str] | tuple[str, ...]) -> list[dict[str, object]]: ...
def rpc_links(
    rpc: str | list[str] | tuple[str, ...],
    model_path: str,
    *,
    threads: int = 1,
    gen_tokens: int = 32,
) -> list[dict[str, object]]: ...
