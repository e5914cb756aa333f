# Thin wrapper over CMake. `make test` and `make run` install missing
# Debian packages first (scripts/deps.sh says what it installs).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run clean bench

all: build

deps:
	@scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@command -v qemu-system-x86_64 >/dev/null && [ -e /usr/share/OVMF/OVMF_CODE_4M.fd ] || \
	  echo "note: QEMU or OVMF missing: the boot tests (label boot) report as skipped; install them with: scripts/deps.sh --all"
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/tools/dmiscan $(ARGS)

# Benchmarks against their lower bounds, callgrind count, fleet against dmidecode.
bench: build
	python3 bench/run.py --build $(BUILD) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
