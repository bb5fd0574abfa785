BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test run clean bench-download bench-load

all: build

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel

test: build
	./scripts/run-tests $(BUILD_DIR)

run: build
	$(BUILD_DIR)/src/tidelock

# Benchmarks need port 12345 free; they are not part of the test suite (bench/README.md).
RUNS ?= 7
LOAD_FLAGS ?=

bench-download: build
	./bench/download-bench $(BUILD_DIR) $(RUNS)

bench-load: build
	./bench/load-test $(BUILD_DIR) $(LOAD_FLAGS)

clean:
	rm -rf $(BUILD_DIR)
