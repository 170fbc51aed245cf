"""Types of the tuner module: measure configurations and keep the fastest."""

from collections.abc import Sequence

__all__ = ["tune", "TuneReport"]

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
    def command_line(self, /) -> str: ...
    def modelfile(self, /) -> str: ...
    def to_csv(self, /) -> str: ...
    def to_json(self, /) -> str: ...
    def to_markdown(self, /) -> str: ...

def tune(
    model_path: str,
    *,
    quantizations: Sequence[str] | None = None,
    threads: Sequence[int] | None = None,
    gpu_layers: Sequence[int] | None = None,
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
) -> TuneReport: ...
