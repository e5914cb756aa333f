# Thin wrapper over CMake. `make test` installs every missing Debian package
# the test suite needs (scripts/deps.sh --all), `make run`, `make install` and
# `make build` only what building and running dmiscan needs (scripts/deps.sh
# says what each installs); without GoogleTest the build leaves the tests out.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run install clean bench fuzz coverage kernel-object

all: build

# DEPS_FLAGS: empty for the core packages; --all (set by test) for everything.
# SUITE_FLAGS: -DDMI_TESTS=ON (set by test): configuring fails without GoogleTest.
deps:
	@scripts/deps.sh $(DEPS_FLAGS)

# Configures every time: what an earlier configure found missing (gnu-efi,
# QEMU, mtools) is looked for again, so packages installed since count.
# The build type is set only when the build directory is new.
configure: deps
	cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=RelWithDebInfo) $(CMAKE_FLAGS) $(SUITE_FLAGS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test runs: the boot tests need QEMU, OVMF, SeaBIOS and gnu-efi, the
# audit page's test Chromium; deps --all installs them.
test: DEPS_FLAGS = --all
test: SUITE_FLAGS = -DDMI_TESTS=ON
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds dmiscan alone; build lines go to stderr, so stdout is dmiscan's own
# output (make run ARGS=--json | jq). When ARGS names no source and this
# machine's tables cannot be read, dmiscan boots the embedded sample instead
# and says so on stderr (DMISCAN_SAMPLE_FALLBACK); a source that is named but
# missing is an error like any other (exit 2, nothing on stdout).
run: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >&2
	@cmake --build $(BUILD) -j $(JOBS) --target dmiscan >&2
	@DMISCAN_SAMPLE_FALLBACK=1 exec $(BUILD)/tools/dmiscan $(ARGS)

# A release build of the tool, stripped of its debug information (it keeps
# its symbol table, which audit reads), its man page, its bash completion
# and the JSON schema under PREFIX (DESTDIR honoured). Its own build
# directory, so the test build keeps its flags.
PREFIX ?= /usr/local
INSTALL_BUILD ?= build-release

install: deps
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DDMI_TESTS=OFF $(CMAKE_FLAGS) >&2
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target dmiscan dmiscan_docs
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

# The module built with the kernel line, copied to a fixed path that is
# printed as the last line (README, "Linking the module into a host").
kernel-object: deps
	@cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=RelWithDebInfo) $(CMAKE_FLAGS) >&2
	@cmake --build $(BUILD) -j $(JOBS) --target kernel_object >&2
	@echo $(BUILD)/kernel/dmi_scan.o

# Benchmarks against their lower bounds, callgrind count, fleet against dmidecode.
bench: build
	python3 bench/run.py --build $(BUILD) $(BENCH_ARGS)

# Fuzzing (clang, libFuzzer, ASan+UBSan) in its own build: every target
# for FUZZ_TIME seconds, FUZZ_JOBS targets at a time, then executions and
# exec/s per target. Fails on any crash, leak or sanitizer report.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 1

fuzz: deps
	@command -v clang++-14 >/dev/null || { echo "make fuzz needs clang-14 and libclang-rt-14-dev: scripts/deps.sh --all" >&2; exit 1; }
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DDMI_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

# Line and branch coverage of the module from the ordinary tests (gcov,
# gcovr), in its own build. A figure to read: failing tests do not stop it.
COVERAGE_BUILD ?= build-coverage

coverage: deps
	@command -v gcovr >/dev/null || { echo "make coverage needs gcovr: scripts/deps.sh --all" >&2; exit 1; }
	cmake -S . -B $(COVERAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDMI_COVERAGE=ON \
	  -DCMAKE_CXX_FLAGS=-DDMI_SIM_GCOV_DUMP
	cmake --build $(COVERAGE_BUILD) -j $(JOBS)
	find $(COVERAGE_BUILD) -name '*.gcda' -delete
	-cd $(COVERAGE_BUILD) && ctest -j $(JOBS) > ctest.log 2>&1; tail -3 ctest.log
	gcovr -r . --object-directory $(COVERAGE_BUILD) -f arch/x86/dmi_scan.cpp \
	  --exclude-unreachable-branches --print-summary
	gcovr -r . --object-directory $(COVERAGE_BUILD) -f arch/x86/dmi_scan.cpp \
	  --exclude-unreachable-branches --branches

clean:
	rm -rf $(BUILD) $(INSTALL_BUILD)
