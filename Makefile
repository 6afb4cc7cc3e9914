# Convenience front end over CMake.
#   make demo   build everything and run both demonstrations into out/
#   make test   build everything and run every test
#   make bench  build in Release and run the benchmarks
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@if [ -x scripts/demo ]; then scripts/demo $(BUILD); else echo "demonstrations not built yet"; fi

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSBK_BENCH=ON -DSBK_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bench/run build-bench

clean:
	rm -rf $(BUILD)
