# Two commands for a newcomer: `make test` and `make demo`.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps build test demo asan tsan fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

# Every fuzz target for FUZZ_SECONDS, FUZZ_JOBS at a time (scripts/fuzz.sh).
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

demo: build
	@bash scripts/demo.sh build/$(PRESET)

clean:
	rm -rf build demo-out
