"""Types of the launch module: the commands that start a model on a distributed engine."""

__all__ = ["launch", "LaunchPlan"]

class LaunchPlan:
    @property
    def engine(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def quantization(self) -> str: ...
    @property
    def context(self) -> int: ...
    @property
    def max_context(self) -> int | None: ...
    @property
    def commands(self) -> list[dict[str, object]]: ...
    @property
    def per_device(self) -> list[dict[str, object]]: ...
    @property
    def warnings(self) -> list[str]: ...
    def to_json(self, /) -> str: ...

def launch(
    model_path: str,
    engine: str = "vllm",
    gpu: str | None = None,
    nodes: int | None = None,
    gpus_per_node: int | None = None,
    context: int | None = None,
    rpc: list[str] | tuple[str, ...] | None = None,
    head_address: str | None = None,
    gpu_memory_utilization: float = 0.9,
    quantization: str | None = None,
) -> LaunchPlan: ...
