# Set-up and checks for a fresh machine: `make demo` and `make test` install the Debian
# packages, build, and run.
JOBS ?= $(shell nproc)
MODELS ?= $(abspath ../shared/models)
CMAKE_COMMON = -G Ninja -DLUMO_PYTHON=/usr/bin/python3 -DLUMO_MODELS_DIR=$(MODELS)

.PHONY: deps build build-rel build-asan bench test fuzz demo clean

deps:
	scripts/install-deps

build: deps build-rel build-asan

# Each tree needs the packages before it configures, also under `make -j`.
# Release build: the Python module (and the Python tests that load it). No debug information:
# it costs a quarter of the compile time, and the installed module is stripped anyway.
build-rel: deps
	cmake -S . -B build/rel $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_MODULE=ON
	cmake --build build/rel -j $(JOBS)

# Sanitizer build: the C++ test binaries, and the module with the pytest suites run against
# it once, under AddressSanitizer and UBSan. Line tables only (-g1): sanitizer reports still
# name file and line, and the tree builds about a sixth faster than with full debug information.
build-asan: deps
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DLUMO_BUILD_TESTS=ON -DLUMO_BUILD_MODULE=ON
	cmake --build build/asan -j $(JOBS)

# Every benchmark, then one table of the results (scripts/bench-table), then the Python
# receive path against the room server and the exit time of small programs (the module and
# lumo-room-server of the release tree), then the time of module calls that release many
# references, then what a large and a small room event cost their receiver.
bench: deps build-rel
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_MODULE=OFF -DLUMO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	scripts/bench-table --run build/bench
	/usr/bin/python3 bench/python_receive_bench.py build/rel --json build/bench/python_receive_bench.json
	/usr/bin/python3 bench/python_exit_bench.py build/rel --json build/bench/python_exit_bench.json
	/usr/bin/python3 bench/python_call_bench.py build/rel --json build/bench/python_call_bench.json
	/usr/bin/python3 bench/python_event_bench.py build/rel --json build/bench/python_event_bench.json

test: build
	scripts/run-tests

# Coverage-guided fuzzing of every decoder of outside input (fuzz/): the harnesses built with
# clang-14, libFuzzer, AddressSanitizer and UBSan in build/fuzz/tree, then each run for
# FUZZ_TIME seconds, FUZZ_JOBS side by side, inputs of at most FUZZ_MAX_LEN bytes
# (FUZZ_TARGETS picks harnesses, separated by spaces or commas; default all).
# Corpora stay in build/fuzz/corpus; a finding prints the command that reproduces it.
FUZZ_TIME ?= 180
FUZZ_JOBS ?= 1
FUZZ_MAX_LEN ?= 1024
FUZZ_TARGETS ?=
fuzz: deps
	cmake -S . -B build/fuzz/tree -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DLUMO_FUZZ=ON -DLUMO_PYTHON=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1"
	cmake --build build/fuzz/tree -j $(JOBS)
	scripts/run-fuzz --time $(FUZZ_TIME) --jobs $(FUZZ_JOBS) --max-len $(FUZZ_MAX_LEN) $(FUZZ_TARGETS)

# The demo needs only the release tree (the module and the room server program).
demo: deps build-rel
	PYTHONPATH=build/rel/python /usr/bin/python3 examples/demo.py --server build/rel/testing/lumo-room-server

clean:
	rm -rf build
