BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
SANITIZE_BUILD_DIR ?= build-sanitize
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_ARTIFACTS ?= $(CURDIR)/fuzz-artifacts

.PHONY: all deps configure build test test-plain test-sanitize fuzz run clean bench-download \
	bench-requests bench-load bench-listing bench-transfers bench-hostile bench-guessing

all: build

# Each target installs only the package groups it needs (scripts/install-deps): running the
# program needs none of the test or benchmark tools.
DEPS_GROUPS = run
test test-plain test-sanitize fuzz: DEPS_GROUPS = run test
bench-%: DEPS_GROUPS = run bench

deps:
	./scripts/install-deps $(DEPS_GROUPS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel

# The suites share port 12345, so they run one after the other; CI also fuzzes, after the tests.
test:
	$(MAKE) test-plain
	$(MAKE) test-sanitize
	if [ "$${CI:-}" = true ]; then FUZZ_SEED=1 $(MAKE) fuzz FUZZ_SECONDS=60; fi

test-plain: build
	./scripts/run-tests $(BUILD_DIR)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIDELOCK_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD_DIR) --parallel
	./scripts/sanitizer-env ./scripts/run-tests $(SANITIZE_BUILD_DIR)

# Each fuzzer runs for FUZZ_SECONDS; fuzz_share_server listens on port 12345.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++-14 -DTIDELOCK_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) --parallel
	./scripts/run-fuzzers $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_ARTIFACTS)

run: build
	$(BUILD_DIR)/src/tidelock

# Benchmarks need port 12345 free; they are not part of the test suite (bench/README.md).
RUNS ?= 7
LOAD_FLAGS ?=

bench-download: build
	./bench/download-bench $(BUILD_DIR) $(RUNS)

bench-requests: build
	./bench/request-bench $(BUILD_DIR) $(RUNS)

bench-load: build
	./bench/load-test $(BUILD_DIR) $(LOAD_FLAGS)

# REFERENCE_BUILD: a build of another version, measured the same way after this one.
GUESS_SECONDS ?= 10
REFERENCE_BUILD ?=

bench-guessing: build
	./bench/guess-bench $(BUILD_DIR) $(GUESS_SECONDS) $(REFERENCE_BUILD)

ENTRIES ?= 10000

bench-listing: build
	./bench/listing-bench $(BUILD_DIR) $(RUNS) $(ENTRIES)

SIZE_MIB ?= 1024

bench-transfers: build
	./bench/transfers-bench $(BUILD_DIR) $(RUNS) $(SIZE_MIB)

# Runs itself in a network namespace of its own (as root); a flood stops by itself after
# FLOOD_SECONDS or FLOOD_MAX_MIB of the window's resident memory.
HOSTILE_RUNS ?= 3
HOSTILE_ENTRIES ?= 100000
FLOOD_SECONDS ?= 20
FLOOD_MAX_MIB ?= 2048

bench-hostile: build
	./bench/hostile-bench $(BUILD_DIR) $(HOSTILE_RUNS) $(HOSTILE_ENTRIES) $(FLOOD_SECONDS) \
		$(FLOOD_MAX_MIB)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR) $(FUZZ_BUILD_DIR)
