# Convenience targets; the scripts do the work and their own set-up.
.PHONY: run test bench fuzz fuzz-smoke
run:
	./run.sh
test:
	./test.sh
bench:
	./bench/run.sh
# Every fuzz target for FUZZ_SECONDS each (default 60).
fuzz:
	./fuzz/run.sh
# The brief run CI makes: a few seconds each.
fuzz-smoke:
	FUZZ_SECONDS=$${FUZZ_SECONDS:-5} ./fuzz/run.sh
