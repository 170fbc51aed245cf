"""Types of the memory-plan module: what a model needs where."""

__all__ = ["plan", "MemoryPlan"]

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

def plan(
    model_path: str,
    gpu: str | None = None,
    context: int | None = None,
    kv_type: str = "f16",
    batch: int = 512,
    vram_headroom_mb: float | None = None,
) -> MemoryPlan: ...
