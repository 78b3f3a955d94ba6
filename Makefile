# Two commands for a newcomer: `make test` and `make demo`.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps build test demo asan tsan fuzz bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# A failure is run again on its own at the end, so its output is the last
# thing printed (and a failure that only shows under load is told apart).
test: build
	@ctest --preset $(PRESET) -j $(JOBS) || { \
	  echo "=== the failed tests again, one at a time:"; \
	  ctest --preset $(PRESET) --rerun-failed -j 1; \
	  echo "=== the end of their log:"; tail -n 30 build/$(PRESET)/Testing/Temporary/LastTest.log; exit 1; }

asan:
	$(MAKE) test PRESET=asan

# The tsan test preset holds the set of suites and the options; CI runs this.
tsan:
	$(MAKE) test PRESET=tsan

# Every fuzz target for FUZZ_SECONDS, FUZZ_JOBS at a time (scripts/fuzz.sh).
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Every benchmark, each figure next to its floor or peer and the machine's
# conditions (scripts/bench.sh); adds OpenCV, the distance filter's peer.
BENCH_SECONDS ?= 60
bench:
	@bash scripts/install-deps.sh scripts/packages.txt scripts/bench-packages.txt
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	@if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then \
	  cmake --preset windows-x64 && cmake --build --preset windows-x64 -j $(JOBS) --target net_data_wine_receive_bench; \
	else echo "no mingw-w64 or wine: the receive figure under wine is left out"; fi
	@bash scripts/bench.sh build/default $(BENCH_SECONDS)

demo: build
	@bash scripts/demo.sh build/$(PRESET)

clean:
	rm -rf build demo-out
