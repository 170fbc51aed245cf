"""Types of the memory-plan module: what a model needs where."""

import os

from matplotlib.figure import Figure

__all__ = ["plan", "MemoryPlan", "machine_speed"]

class MemoryPlan:
    @property
    def context(self) -> int | None: ...
    @property
    def weight_bytes(self) -> int: ...
    @property
    def kv_bytes(self) -> int | None: ...
    @property
    def compute_bytes(self) -> int | None: ...
    @property
    def cpu_total_bytes(self) -> int | None: ...
    @property
    def gpu_layers(self) -> int | None: ...
    def to_json(self, /) -> str: ...
    def plot(self, path: str | os.PathLike[str]) -> Figure: ...

def plan(
    model_path: str,
    gpu: str | None = None,
    context: int | None = None,
    kv_type: str = "f16",
    batch: int = 512,
    vram_headroom_mb: float | None = None,
    threads: int | None = None,
    rpc: str | list[str] | tuple[str, ...] | None = None,
    tensor_split: str | None = None,
    gpu_layers: int | None = None,
) -> MemoryPlan: ...
def machine_speed(refresh: bool = False) -> str: ...
