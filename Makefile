# lbd: the front door. Thin targets over CMake and the kernel build.
#   make demo   the main job: a loop on a simulated access point, found and reported
#   make test   every test, installing what it needs on a fresh Debian machine

JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE  ?= cmake
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-tsan demo test test-unit test-asan test-tsan test-mips module test-vm test-vm-debug test-vm-mips clean \
	build-fuzz fuzz test-fuzz fuzz-coverage fuzz-mutants test-sim

all: build

deps:
	@scripts/install-deps

# One build directory per flavour.
$(BUILD)/%/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(BUILD)/$* -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) $(FLAVOUR_FLAGS)

$(BUILD)/asan/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_SANITIZE=address
$(BUILD)/tsan/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_SANITIZE=thread
# libFuzzer needs clang; the fuzz build is ASan+UBSan with coverage (tests/fuzz/).
$(BUILD)/fuzz/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_FUZZ=ON -DLBD_SANITIZE=address \
	-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
# The target's ISA, cross-built and run under qemu-user (later -D wins over the RelWithDebInfo above).
MIPS_TARGETS = mipsel mips
$(BUILD)/mipsel/CMakeCache.txt: FLAVOUR_FLAGS = -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mipsel.cmake
$(BUILD)/mips/CMakeCache.txt: FLAVOUR_FLAGS = -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mips.cmake

build: $(BUILD)/default/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/default -j $(JOBS)
build-asan: $(BUILD)/asan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
build-tsan: $(BUILD)/tsan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/tsan -j $(JOBS)
# The lbdctl command and its statically linked twin for an initramfs (tools/lbdctl/README.md).
.PHONY: lbdctl
lbdctl: $(BUILD)/default/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/default -j $(JOBS) --target lbdctl lbdctl-static
# lbdctl-static against the real module in a VM (about 20 s under emulation; not part of `make test`).
.PHONY: test-lbdctl-vm
test-lbdctl-vm: lbdctl
	tools/lbdctl/tests/vm_check.sh $(BUILD)/default/tools/lbdctl/lbdctl-static

test-unit: build
	cd $(BUILD)/default && ctest --output-on-failure -j $(JOBS)
test-asan: build-asan
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)
test-tsan: build-tsan
	cd $(BUILD)/tsan && ctest --output-on-failure -j $(JOBS) -L concurrency
# Faults planted in copies of the core, one at a time: every one must make a unit test fail (minutes).
.PHONY: unit-mutants
unit-mutants: build-asan
	tests/unit/mutants.py -b $(BUILD)/asan -j $(JOBS)
# The core as the target's kernel compiles it, then the unit tests on little- and big-endian MIPS32r2.
test-mips: $(foreach t,$(MIPS_TARGETS),$(BUILD)/$(t)/CMakeCache.txt)
	tests/target/check-core-object.sh -o $(BUILD)/target
	@set -e; for t in $(MIPS_TARGETS); do \
	  echo "--- unit tests on $$t (qemu-$$t)"; \
	  $(CMAKE) --build $(BUILD)/$$t -j $(JOBS); \
	  (cd $(BUILD)/$$t && ctest --output-on-failure --no-tests=error -j $(JOBS)); \
	done

# The fuzzers: `make fuzz` runs each for FUZZ_SECONDS on a corpus that grows from run to run; `make test-fuzz`
# replays the committed seeds and fuzzes each for FUZZ_SHORT_SECONDS from them alone.
FUZZ_SECONDS ?= 300
FUZZ_SHORT_SECONDS ?= 30
FUZZ_TARGETS = lbd_fuzz_control lbd_fuzz_hooks
build-fuzz: $(BUILD)/fuzz/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
fuzz: build-fuzz
	tests/fuzz/run.sh -b $(BUILD)/fuzz -t $(FUZZ_SECONDS) -w $(BUILD)/fuzz/long -j $(JOBS)
test-fuzz: build-fuzz
	tests/fuzz/run.sh -b $(BUILD)/fuzz -t $(FUZZ_SHORT_SECONDS) -w $(BUILD)/fuzz/short -f
# How much of lbd_core.cpp the seeds and the long run's corpus reach (llvm-cov); the faults the fuzzers catch.
fuzz-coverage: deps
	tests/fuzz/coverage.sh -b $(BUILD)/fuzz-cov tests/fuzz/corpus/control $(wildcard $(BUILD)/fuzz/long/corpus-control) \
	  -- tests/fuzz/corpus/hooks $(wildcard $(BUILD)/fuzz/long/corpus-hooks)
fuzz-mutants: build-fuzz
	tests/fuzz/mutants.py -b $(BUILD)/fuzz

# The real module: lbd.ko and the stand-ins lanmux.ko, adminnet.ko, built by the kernel's kbuild
# (KDIR: a kernel build tree, by default Debian's 6.1 headers; ARCH/CROSS_COMPILE for a device, see
# docs/porting.md). LBD_NETLINK_UNIT: the control channel's netlink unit, 48 on the device.
KDIR ?=
LBD_NETLINK_UNIT ?= 48
module:
	$(MAKE) -C kernel_modules/lbd_core/linux LBD_BUILD=$(abspath $(BUILD))/module \
	  LBD_NETLINK_UNIT=$(LBD_NETLINK_UNIT) $(if $(KDIR),KDIR=$(KDIR))

# The real module in a VM: Debian's kernel in qemu, the scenarios of tests/vm/.
test-vm:
	tests/vm/run.sh -o $(abspath $(BUILD))/vm

# The VM suite on a debug kernel (KASAN, UBSAN, lockdep, kmemleak, ...: tests/vm/debug-kernel/), built from
# Debian's kernel source once into the build directory; the core instrumented as the kernel's C objects are.
test-vm-debug:
	tests/vm/debug-kernel/build.sh -o $(abspath $(BUILD))/debug-kernel
	tests/vm/run.sh -o $(abspath $(BUILD))/vm-debug -k $(abspath $(BUILD))/debug-kernel -T 2400

# The same module on little-endian MIPS32r2: Debian's mipsel Malta kernel in qemu-system-mipsel, the
# module cross-built against its headers (tests/vm-mips/). Downloads the mipsel packages into the build.
test-vm-mips:
	tests/vm-mips/run.sh -o $(abspath $(BUILD))/vm-mips

# The device's kernel, Linux 4.4 on MIPS32r2 (tests/k44/). LBD_K44: a 4.4 build tree, its tarball, or a
# directory holding the tarball (the kit, ../shared/k44/); a tarball is unpacked once into the build.
#   make test-build-44   lbd.ko and the stand-ins built against it, zero warnings, the objects' checks (seconds)
LBD_K44 ?=
K44_CROSS_COMPILE ?= mipsel-linux-gnu-
K44_NEEDED = echo "$@: needs a Linux 4.4 MIPS tree: make $@ LBD_K44=<tree, its tarball, or a directory holding it>"
.PHONY: test-build-44
test-build-44:
	@$(if $(LBD_K44),,$(K44_NEEDED); exit 1)
	tests/k44/build.sh -k "$(LBD_K44)" -o $(abspath $(BUILD))/k44 -c $(K44_CROSS_COMPILE)

# Every test. Each suite prints its own pass/fail lines and then its duration; the first failure stops
# the run. The 4.4 suites run when LBD_K44 names a tree.
TEST_SUITES = test-unit test-asan test-tsan test-mips test-fuzz test-sim test-vm test-vm-mips
K44_SUITES = test-build-44
test: deps
	@set -e; all=$$(date +%s); for t in $(TEST_SUITES) $(if $(LBD_K44),$(K44_SUITES)); do echo "=== $$t"; \
	  s=$$(date +%s); $(MAKE) --no-print-directory $$t; echo "=== $$t passed in $$(( $$(date +%s) - s )) s"; done; \
	$(if $(LBD_K44),,echo "=== $(K44_SUITES) not run: they need a Linux 4.4 MIPS tree (make test LBD_K44=<tree, its tarball, or a directory holding it>)";) \
	echo "=== all test suites passed in $$(( $$(date +%s) - all )) s"

# The simulator: scenarios of tools/lbd-sim/scenarios/ run against the module core on the hosted kernel.
# `make demo` installs and builds only the simulator (build/demo; its packages are those marked `demo` in
# scripts/packages.txt), with the build's output in build/demo/build.log.
LBD_SIM = $(BUILD)/default/tools/lbd-sim/lbd-sim
DEMO_SIM = $(BUILD)/demo/tools/lbd-sim/lbd-sim
SCENARIOS = tools/lbd-sim/scenarios
demo:
	@mkdir -p $(BUILD)/demo
	@INSTALL_DEPS_LOG=$(BUILD)/demo/deps.log scripts/install-deps demo
	@start=$$(date +%s); printf 'demo: building the simulator in $(BUILD)/demo (log: $(BUILD)/demo/build.log) ... '; \
	{ $(CMAKE) -S . -B $(BUILD)/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLBD_SIM_ONLY=ON $(CMAKE_FLAGS) && \
	  $(CMAKE) --build $(BUILD)/demo -j $(JOBS) --target lbd-sim; } > $(BUILD)/demo/build.log 2>&1 || \
	{ echo failed; tail -30 $(BUILD)/demo/build.log; echo "demo: the build failed; the whole log: $(BUILD)/demo/build.log" >&2; exit 1; }; \
	echo "done in $$(( $$(date +%s) - start )) s"; echo
	@$(DEMO_SIM) --max-frames 12 $(SCENARIOS)/cable-loop.yaml
	@echo
	@echo "The other scenarios: $(DEMO_SIM) $(SCENARIOS)/NAME.yaml, NAME one of:"
	@for f in $(SCENARIOS)/*.yaml; do printf '  %s\n' "$$(basename $$f .yaml)"; done
	@echo "Options: --json (one event a line), --check (compare with the scenario's expectations),"
	@echo "  --pcap FILE (what crossed each wire; open with wireshark -X lua_script:tools/wireshark/lbd.lua)."
# Every scenario with --check, the checker's own test, and the dissector on a simulator capture.
test-sim: build
	cd $(BUILD)/default && ctest --output-on-failure --no-tests=error -L sim -j $(JOBS)
	tools/wireshark/test-dissector.sh $(LBD_SIM)

clean:
	rm -rf $(BUILD)

# Benchmarks, never part of `make test`: the hooks per frame on the hosted kernel (time and instruction
# counts), the kernel figures in the VM; writes docs/performance.md and its charts (docs/performance*.png).
.PHONY: bench
bench:
	bench/run.sh -b $(abspath $(BUILD))/bench
