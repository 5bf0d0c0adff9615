# The two front doors: `make demo` and `make test`. Both install what is
# missing, build, and run.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: all deps build build-asan build-tsan build-bench demo test test-normal test-asan bench fuzz fuzz-run clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGUARD_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer over the key store, the key server and the data area, with
# their tests only: the key server's threads and the clients' kept
# connections, at a small share of a whole build's cost.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGUARD_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# The Release build with the benchmarks: what `make bench` runs, and what
# `make test` builds so that an optimised build keeps compiling.
build-bench: deps
	cmake -S . -B $(BENCH_BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DGUARD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

# CI=true (as .ci/run sets it) fails a test that finds a capability of the
# machine missing, where elsewhere it skips.
test: build build-asan build-tsan build-bench
	CI=$(CI) bash scripts/run-tests.sh $(BUILD) $(ASAN_BUILD) $(JOBS) $(TSAN_BUILD)

bench: build-bench
	bash scripts/run-benchmarks.sh $(BENCH_BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGUARD_FUZZ=ON -DGUARD_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)

# Runs every fuzz target (or those of FUZZ_TARGETS) and writes a table of the
# run; FUZZ_RUNS, FUZZ_SECONDS, FUZZ_JOBS and the other settings of
# scripts/fuzz-run.sh are passed on from the command line.
fuzz-run: fuzz
	bash scripts/fuzz-run.sh $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) build-fuzz
