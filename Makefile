# Thin wrapper over CMake. `make test` installs every missing Debian package
# the test suite needs (scripts/deps.sh --all), `make run` and `make build`
# the core ones (scripts/deps.sh says what each installs).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run install clean bench fuzz coverage kernel-object

all: build

# DEPS_FLAGS: empty for the core packages; --all (set by test) for everything.
deps:
	@scripts/deps.sh $(DEPS_FLAGS)

# Configures every time: what an earlier configure found missing (gnu-efi,
# QEMU, mtools) is looked for again, so packages installed since count.
# The build type is set only when the build directory is new.
configure: deps
	cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=RelWithDebInfo) $(CMAKE_FLAGS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test runs: the boot tests need QEMU, OVMF, SeaBIOS and gnu-efi, the
# audit page's test Chromium; deps --all installs them.
test: DEPS_FLAGS = --all
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds dmiscan alone; build lines go to stderr, so stdout is dmiscan's own
# output (make run ARGS=--json | jq). When ARGS names no source (no --sample,
# --dump, --sysfs, --memory, --, and no word naming an existing path other than
# the value of --match or --html), the source is this machine's tables when
# they can be read, else the embedded sample (--sample), said on stderr.
DMI_TABLES = /sys/firmware/dmi/tables

run: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >&2
	@cmake --build $(BUILD) -j $(JOBS) --target dmiscan >&2
	@src=; skip=; for a in $(ARGS); do \
	  if [ -n "$$skip" ]; then skip=; continue; fi; \
	  case "$$a" in \
	    --match|--html) skip=1 ;; \
	    --sample|--dump*|--sysfs*|--memory*|--|-) src=1 ;; \
	    -*) ;; \
	    *) [ -e "$$a" ] && src=1 ;; \
	  esac; \
	done; \
	if [ -z "$$src" ] && ! { [ -r $(DMI_TABLES)/DMI ] && [ -r $(DMI_TABLES)/smbios_entry_point ]; }; then \
	  echo "make run: $(DMI_TABLES) cannot be read (run as root for this machine's tables); running dmiscan on the embedded sample machine (--sample)" >&2; \
	  exec $(BUILD)/tools/dmiscan $(ARGS) --sample; \
	fi; \
	exec $(BUILD)/tools/dmiscan $(ARGS)

# The module built with the kernel line, copied to a fixed path that is
# printed as the last line (README, "Linking the module into a host").
kernel-object: deps
	@cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=RelWithDebInfo) $(CMAKE_FLAGS) >&2
	@cmake --build $(BUILD) -j $(JOBS) --target kernel_object >&2
	@echo $(BUILD)/kernel/dmi_scan.o

# The tool, its man page and its bash completion under PREFIX (DESTDIR honoured).
PREFIX ?= /usr/local

install: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target dmiscan dmiscan_docs
	cmake --install $(BUILD) --prefix $(PREFIX)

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
	rm -rf $(BUILD)
