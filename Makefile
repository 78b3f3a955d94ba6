# Two commands for a newcomer: `make test` and `make demo`.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps build test demo asan tsan clean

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

demo: build
	@bash scripts/demo.sh build/$(PRESET)

clean:
	rm -rf build demo-out
