# SPDX-License-Identifier: GPL-2.0-only
# lbd: the front door. Thin targets over CMake and the kernel build.
#   make demo   the main job: a loop on a simulated access point, found and reported; a storm stopped
#   make test   every test, installing what it needs on a fresh Debian machine

JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE  ?= cmake
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-tsan demo test test-unit test-asan test-tsan test-mips module test-vm test-vm-612 test-vm-rt test-vm-debug test-vm-mips clean \
	build-fuzz fuzz test-fuzz fuzz-coverage fuzz-mutants test-sim

all: build

deps:
	@scripts/install-deps

# One build directory per flavour.
$(BUILD)/%/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(BUILD)/$* -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) $(FLAVOUR_FLAGS)

# The sanitizer builds at -O1 with line tables only (-g1): their reports still name every frame's file and
# line, inlined ones included, and they compile in about a third of the time -O2 -g takes.
SANITIZER_OPT = "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
$(BUILD)/asan/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_SANITIZE=address $(SANITIZER_OPT)
$(BUILD)/tsan/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_SANITIZE=thread $(SANITIZER_OPT)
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
# (Under a lock: the VM suites that need it may run side by side.)
lbdctl: $(BUILD)/default/CMakeCache.txt
	flock $(BUILD)/default/.lbdctl.lock $(CMAKE) --build $(BUILD)/default -j $(JOBS) --target lbdctl lbdctl-static
LBDCTL_STATIC = $(abspath $(BUILD))/default/tools/lbdctl/lbdctl-static
# lbdctl-static against the real module in a VM (about 20 s under emulation; not part of `make test`).
.PHONY: test-lbdctl-vm
test-lbdctl-vm: lbdctl
	tools/lbdctl/tests/vm_check.sh $(BUILD)/default/tools/lbdctl/lbdctl-static

# The layout of the C++ and the C (.clang-format; the kernel's style in the kernel modules' C):
# `make format` applies it, `make check-format` says where the tree differs.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.c' 2>/dev/null)
.PHONY: format check-format
format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)
check-format:
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

# Every shell script of the tree through shellcheck: errors and warnings fail (seconds).
.PHONY: test-shell
test-shell:
	scripts/check-shell

# Every ctest test of the build but the simulator's scenarios (label sim: those are test-sim's).
test-unit: build
	cd $(BUILD)/default && ctest --output-on-failure --no-tests=error -LE sim -j $(JOBS)
test-asan: build-asan
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)
# TSan runs the tests labelled concurrency, which are those of these two programs: only they are built.
TSAN_TARGETS = lbd_unit_tests lbd_hosted_tests
test-tsan: $(BUILD)/tsan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(BUILD)/tsan && ctest --output-on-failure --no-tests=error -j $(JOBS) -L concurrency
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

# The fuzzers: `make fuzz` runs both side by side for FUZZ_SECONDS (29 min) on all cores (libFuzzer's fork
# mode, JOBS processes shared between them) on a corpus that grows from run to run; `make test-fuzz` replays
# the committed seeds and fuzzes each for FUZZ_SHORT_SECONDS from them alone, one process each.
FUZZ_SECONDS ?= 1740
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
# The guests' lbdctl is the build's own lbdctl-static (make lbdctl); run.sh alone builds one of its own.
test-vm: lbdctl
	tests/vm/run.sh -o $(abspath $(BUILD))/vm -L $(LBDCTL_STATIC)

# The same on Debian's 6.12 kernel (bookworm-security; downloaded into the build, not installed), one TCG
# thread as every x86 guest (scripts/vm.sh, vm_accel): the scenarios that reach the glue that differs between kernel versions
# (hook registration, the netlink kernel socket, the packet socket on the kernel's credentials, capabilities,
# the clock, the configuration's writer against its readers, the counters' /proc file, loads that fail half-way), with fewer unload
# cycles than test-vm's. VM612_TESTS= (empty) runs every scenario (about 5 minutes more).
VM612_TESTS ?= topology,load_order,typical_road,capabilities,rate_limit,concurrency,counters,unload_reload
test-vm-612: lbdctl
	tests/vm/run.sh -o $(abspath $(BUILD))/vm-612 -d 6.12-amd64 -L $(LBDCTL_STATIC) \
	  $(if $(VM612_TESTS),-t $(VM612_TESTS) -e CYCLES=10 -e FLOOD_SECS=10)

# Debian's 6.12 PREEMPT_RT kernel: the configuration's writer preemptible, readers that must wait on it
# rather than spin; the typical road, the concurrency, storm and unload scenarios (not in test: about 5
# minutes on 2 cores).
test-vm-rt: lbdctl
	tests/vm/run.sh -o $(abspath $(BUILD))/vm-rt -d 6.12-rt-amd64 -T 900 -L $(LBDCTL_STATIC) \
	  -t topology,load_order,typical_road,concurrency,storm,unload_while_reporting,unload_reload


# The VM suite on our own kernels (tests/vm/debug-kernel/), each built once from Debian's kernel source
# (linux-source-6.1 or -6.12, installed by the target) into $(BUILD)/kernel-SOURCE-CHECKERS with KERNEL_JOBS
# jobs; the core instrumented as the kernel's C objects are. None of them is in test.
#   test-vm-debug       6.1 with KASAN, UBSAN, KCOV, lockdep, kmemleak, debug objects: every scenario
#   test-vm-debug-612   the same checkers on 6.12: the racing scenarios below, then the kmemleak scan
#   test-vm-kcsan       6.12 with KCSAN: the scenarios that race (floods, storm, unloads under both)
#   test-vm-rt-debug    6.12 PREEMPT_RT under lockdep: the same scenarios
KERNEL_JOBS ?= 8
RACE_TESTS = topology,load_order,concurrency,storm,unload_while_reporting,unload_reload
own_kernel = tests/vm/debug-kernel/build.sh -j $(KERNEL_JOBS) -s $(1) -c $(2) -o $(abspath $(BUILD))/kernel-$(1)-$(2)
own_vm = tests/vm/run.sh -o $(abspath $(BUILD))/vm-$(1)-$(2) -k $(abspath $(BUILD))/kernel-$(1)-$(2)
.PHONY: test-vm-debug-612 test-vm-kcsan test-vm-rt-debug test-vm-soak
test-vm-debug:
	$(call own_kernel,6.1,debug)
	$(call own_vm,6.1,debug) -T 2400
test-vm-debug-612:
	$(call own_kernel,6.12,debug)
	$(call own_vm,6.12,debug) -T 3600 -t $(RACE_TESTS),kmemleak
test-vm-kcsan:
	$(call own_kernel,6.12,kcsan)
	$(call own_vm,6.12,kcsan) -T 3000 -t $(RACE_TESTS)
test-vm-rt-debug:
	$(call own_kernel,6.12,rt-debug)
	$(call own_vm,6.12,rt-debug) -T 3000 -t $(RACE_TESTS)

# The soak (tests/vm/scenarios.sh, soak): SOAK_SECONDS of a storm, two daemons coming and going, a probe
# flood and unload/reload in a loop, with memory figures every SOAK_SAMPLE s. SOAK_KERNEL: debian (Debian's
# 6.1 kernel) or one of ours, SOURCE-CHECKERS (6.1-debug, 6.12-debug, 6.12-kcsan, 6.12-rt-debug);
# SOAK_KMEMLEAK=off boots it with kmemleak=off (else a kmemleak scan follows on a kernel that has it).
SOAK_SECONDS ?= 600
SOAK_SAMPLE ?= 60
SOAK_KERNEL ?= debian
SOAK_KMEMLEAK ?= on
soak_src = $(firstword $(subst -, ,$(SOAK_KERNEL)))
soak_chk = $(patsubst $(soak_src)-%,%,$(SOAK_KERNEL))
soak_scan = $(if $(filter debug,$(soak_chk)),$(if $(filter off,$(SOAK_KMEMLEAK)),,$(comma)unload_reload$(comma)kmemleak))
comma := ,
test-vm-soak:
	$(if $(filter debian,$(SOAK_KERNEL)),,$(call own_kernel,$(soak_src),$(soak_chk)))
	tests/vm/run.sh -o $(abspath $(BUILD))/vm-soak-$(SOAK_KERNEL)$(if $(filter off,$(SOAK_KMEMLEAK)),-nokmemleak) \
	  $(if $(filter debian,$(SOAK_KERNEL)),,-k $(abspath $(BUILD))/kernel-$(SOAK_KERNEL)) \
	  $(if $(filter off,$(SOAK_KMEMLEAK)),-a kmemleak=off) -e SOAK_SECS=$(SOAK_SECONDS) -e SOAK_SAMPLE=$(SOAK_SAMPLE) \
	  -T $$(( $(SOAK_SECONDS) + 1200 )) -t topology,load_order,soak$(soak_scan)

# The kernel's own bridge selftests (tools/testing/selftests/net/forwarding/ of linux-source-6.1) in Debian's
# 6.1 kernel under qemu, without lbd and with lbd and lbdctl run, compared sub-test by sub-test
# (tests/vm/bridge-selftests/; figures in docs/reliability.md). SELFTEST_ROUNDS: rounds of the two passes.
SELFTEST_ROUNDS ?= 1
.PHONY: test-vm-bridge-selftests
test-vm-bridge-selftests:
	tests/vm/bridge-selftests/run.sh -o $(abspath $(BUILD))/vm-bridge-selftests -r $(SELFTEST_ROUNDS)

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
#   make test-vm-44      that build (unit 48) in the kit's kernel under qemu-system-mipsel, lbdctl as the daemon:
#                        the scenarios of concurrency, storms and unloads on two CPUs (-cpu 34Kf -smp 2), the
#                        others on one, two boots (side by side when the machine has the cores)
#   make test-vm-44-1cpu, test-vm-44-2cpu   one of the two boots each (make test runs them apart)
.PHONY: test-vm-44 test-vm-44-1cpu test-vm-44-2cpu
test-vm-44:
	@$(if $(LBD_K44),,$(K44_NEEDED); exit 1)
	tests/vm-mips/run.sh -k "$(LBD_K44)" -o $(abspath $(BUILD))/vm-44
test-vm-44-1cpu test-vm-44-2cpu:
	@$(if $(LBD_K44),,$(K44_NEEDED); exit 1)
	tests/vm-mips/run.sh -k "$(LBD_K44)" -o $(abspath $(BUILD))/vm-44 -c $(if $(findstring 1cpu,$@),1,2)

# Every test (scripts/run-tests). Each suite prints its own pass/fail lines and then its duration; the first
# phase with a failure stops the run. First the builds and the suites that use every core, one after the
# other; then the VM suites that take one host core each (one TCG thread, or one CPU), in two lanes side by
# side when there are two cores; last, alone, the 4.4 boot on two CPUs (that guest loses timer interrupts
# when its host cores are busy). The 4.4 suites run when LBD_K44 names a tree.
TEST_SERIAL = test-shell check-format test-unit test-asan test-tsan test-mips test-fuzz test-sim
TEST_LANE_A = test-vm test-packaging
TEST_LANE_B = test-vm-612 test-vm-mips
K44_LANE_A =
K44_LANE_B = test-build-44 test-vm-44-1cpu
K44_LAST = test-vm-44-2cpu
TEST_SUITES = $(TEST_SERIAL) $(TEST_LANE_A) $(TEST_LANE_B)
K44_SUITES = $(K44_LANE_B) $(K44_LANE_A) $(K44_LAST)
test: deps
	@MAKE="$(MAKE)" scripts/run-tests -l $(BUILD)/test-logs "$(TEST_SERIAL)" \
	  "$(TEST_LANE_A) $(if $(LBD_K44),$(K44_LANE_A)) | $(TEST_LANE_B) $(if $(LBD_K44),$(K44_LANE_B))" \
	  $(if $(LBD_K44),"$(K44_LAST)")
	@$(if $(LBD_K44),,echo "=== $(K44_SUITES) not run: they need a Linux 4.4 MIPS tree (make test LBD_K44=<tree, its tarball, or a directory holding it>)")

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
	@$(DEMO_SIM) --max-frames 4 $(SCENARIOS)/storm-quenched.yaml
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
	bench/run.sh -b $(abspath $(BUILD))/bench $(if $(LBD_K44),-k "$(LBD_K44)")

# Installing: the commands, their manual pages and bash completion, lbdctl's systemd unit, the protocol
# header, built by CMake in $(BUILD)/install (the tools alone, no test); with KDIR=<kernel build tree>, also
# the modules, as the kernel's modules_install does (DESTDIR/lib/modules/<version>/extra; depmod when
# DESTDIR is empty). `make uninstall` removes what `make install` installed (CMake's install_manifest.txt;
# with KDIR, the modules too).
PREFIX ?= /usr/local
DESTDIR ?=
.PHONY: install install-tools modules_install uninstall man
install-tools:
	$(CMAKE) -S . -B $(BUILD)/install -DCMAKE_BUILD_TYPE=Release -DLBD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	$(CMAKE) --build $(BUILD)/install -j $(JOBS)
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(BUILD)/install
install: install-tools $(if $(KDIR),modules_install)
	@$(if $(KDIR),,echo "install: the module was not installed: give KDIR=<kernel build tree> (or use DKMS: docs/installing.md)")
modules_install: module
	$(MAKE) -C kernel_modules/lbd_core/linux modules_install LBD_BUILD=$(abspath $(BUILD))/module \
	  $(if $(KDIR),KDIR=$(KDIR)) $(if $(DESTDIR),INSTALL_MOD_PATH=$(abspath $(DESTDIR)))
uninstall:
	@test -f $(BUILD)/install/install_manifest.txt || { echo "uninstall: nothing installed from $(BUILD)/install" >&2; exit 1; }
	@while read -r f || [ -n "$$f" ]; do rm -fv "$(DESTDIR)$${f#$(DESTDIR)}"; done < $(BUILD)/install/install_manifest.txt
	@$(if $(KDIR),kver=$$(modinfo -F vermagic $(BUILD)/module/lbd.ko | cut -d' ' -f1) && \
	  rm -fv $(addprefix $(if $(DESTDIR),$(abspath $(DESTDIR)))/lib/modules/$$kver/extra/,lbd.ko lanmux.ko adminnet.ko) && \
	  $(if $(DESTDIR),true,depmod -a $$kver))
# The manual pages alone: $(BUILD)/install/man/lbdctl.8 and lbd-sim.1 (from docs/man/*.scd).
man:
	$(CMAKE) -S . -B $(BUILD)/install -DCMAKE_BUILD_TYPE=Release -DLBD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	$(CMAKE) --build $(BUILD)/install --target man

# The module's source for DKMS, in DESTDIR/usr/src/lbd-<version> (dkms.conf with its version filled in);
# then `dkms install lbd/<version>`.
LBD_VERSION_BASE := $(shell cat VERSION)
DKMS_SOURCE_FILES = VERSION $(wildcard kernel_modules/*/*.[ch] kernel_modules/lbd_core/*.cpp \
	kernel_modules/lbd_core/linux/*.[ch] kernel_modules/lbd_core/linux/Kbuild kernel_modules/lbd_core/linux/Makefile)
.PHONY: install-dkms
install-dkms:
	@d=$(DESTDIR)/usr/src/lbd-$(LBD_VERSION_BASE); mkdir -p $$d && \
	for f in $(DKMS_SOURCE_FILES); do install -D -m 644 $$f $$d/$$f; done && \
	sed 's/#MODULE_VERSION#/$(LBD_VERSION_BASE)/' dkms.conf > $$d/dkms.conf && echo "install-dkms: $$d"

# DKMS and the Debian packages (tests/packaging/): the version everywhere, `make install`, `dkms
# add/build/install/remove` against Debian's 6.1 headers, dpkg-buildpackage and lintian, the packages
# installed and purged on this machine, and the module DKMS built loaded in the VM.
.PHONY: test-packaging deb
test-packaging: lbdctl
	tests/packaging/run.sh -o $(abspath $(BUILD))/packaging -l $(abspath $(BUILD))/default/tools/lbdctl/lbdctl-static
# The Debian packages, built from this tree into $(BUILD)/deb (dpkg-buildpackage -us -uc -b), installing
# only what debian/control's Build-Depends name (apt-get build-dep).
deb:
	tests/packaging/build-deb.sh $(abspath $(BUILD))/deb

# Every target, one line each.
.PHONY: help
help:
	@echo 'make [TARGET] [VAR=VALUE...]   (BUILD=$(BUILD), JOBS=$(JOBS))'
	@echo '  all, build       the tools, tests and benchmarks in $(BUILD)/default (RelWithDebInfo)'
	@echo '  demo             the simulator alone, then a loop found on a simulated access point'
	@echo '  deps             install the Debian packages that builds and tests need (scripts/packages.txt)'
	@echo '  build-asan       the same build with ASan and UBSan ($(BUILD)/asan)'
	@echo '  build-tsan       the same build with TSan ($(BUILD)/tsan)'
	@echo '  lbdctl           lbdctl and its static twin lbdctl-static'
	@echo '  module           lbd.ko and the stand-ins lanmux.ko, adminnet.ko (KDIR, LBD_NETLINK_UNIT=$(LBD_NETLINK_UNIT))'
	@echo '  test             every test suite below (what CI runs)'
	@echo '  test-shell       shellcheck on every shell script: no error or warning'
	@echo '  format           the C++ and C in their layout (.clang-format; not in test)'
	@echo '  check-format     where the C++ and C differ from their layout (part of test)'
	@echo '  test-unit        the unit tests and the tools'"'"' own tests (ctest in $(BUILD)/default; not the scenarios)'
	@echo '  test-asan        the unit tests under ASan and UBSan'
	@echo '  test-tsan        the concurrency tests under TSan'
	@echo '  test-mips        the core as the target compiles it; unit tests on MIPS32r2, both byte orders'
	@echo '  test-fuzz        the fuzzers: committed seeds, then FUZZ_SHORT_SECONDS=$(FUZZ_SHORT_SECONDS) s each'
	@echo '  test-sim         every scenario with --check, and the dissector on a capture'
	@echo '  test-vm          the module in Debian'"'"'s x86-64 kernel under qemu'
	@echo '  test-vm-612      the version-dependent scenarios on Debian'"'"'s 6.12 kernel (VM612_TESTS= for all)'
	@echo '  test-vm-rt       concurrency, storm and unload scenarios on Debian'"'"'s 6.12 PREEMPT_RT kernel (not in test)'
	@echo '  test-vm-debug    the test-vm scenarios on a debug kernel built from Debian'"'"'s 6.1 source (KASAN, lockdep, ...; not in test)'
	@echo '  test-vm-debug-612  the racing scenarios and kmemleak on that debug kernel built from 6.12 (not in test)'
	@echo '  test-vm-kcsan    the racing scenarios on a 6.12 kernel with KCSAN; no data race in our modules (not in test)'
	@echo '  test-vm-rt-debug the racing scenarios on a 6.12 PREEMPT_RT kernel under lockdep (not in test)'
	@echo '  test-vm-soak     SOAK_SECONDS=$(SOAK_SECONDS) of storm, daemons, flood and reloads; SOAK_KERNEL=$(SOAK_KERNEL), SOAK_KMEMLEAK (not in test)'
	@echo '  test-vm-mips     the module in Debian'"'"'s mipsel Malta kernel under qemu'
	@echo '  test-vm-bridge-selftests  the kernel'"'"'s bridge selftests without and with lbd, compared (SELFTEST_ROUNDS; not in test)'
	@echo '  test-build-44    the device build against a Linux 4.4 MIPS tree (LBD_K44=...; in test when set)'
	@echo '  test-vm-44       the module in the 4.4 kit'"'"'s kernel under qemu on one and two CPUs, lbdctl as the daemon (LBD_K44; in test when set)'
	@echo '  test-vm-44-1cpu  its boot on one CPU alone (test runs the two boots apart)'
	@echo '  test-vm-44-2cpu  its boot on two CPUs alone'
	@echo '  test-packaging   make install, DKMS, the Debian packages (built, linted, installed, purged)'
	@echo '  test-lbdctl-vm   lbdctl-static against the real module in a VM (not in test)'
	@echo '  unit-mutants     faults planted in the core, each caught by a unit test (not in test)'
	@echo '  build-fuzz       the fuzz build (clang, libFuzzer)'
	@echo '  fuzz             each fuzzer for FUZZ_SECONDS=$(FUZZ_SECONDS) s on a growing corpus'
	@echo '  fuzz-coverage    the core'"'"'s coverage by the fuzz corpora (llvm-cov)'
	@echo '  fuzz-mutants     faults planted in the core, each caught by a fuzzer'
	@echo '  bench            benchmarks: docs/performance.md and .png (not in test)'
	@echo '  install          tools, man pages, completion, unit, header (PREFIX=$(PREFIX), DESTDIR); with KDIR, the module'
	@echo '  install-tools    install without the module'
	@echo '  modules_install  the modules for KDIR into DESTDIR/lib/modules/<version>/extra'
	@echo '  install-dkms     the module'"'"'s source for DKMS in DESTDIR/usr/src/lbd-$(LBD_VERSION_BASE)'
	@echo '  uninstall        remove what install put under PREFIX (DESTDIR); with KDIR, the modules too'
	@echo '  man              the manual pages lbdctl(8) and lbd-sim(1) in $(BUILD)/install/man'
	@echo '  deb              the Debian packages in $(BUILD)/deb'
	@echo '  clean            remove $(BUILD)'
	@echo '  help             this list'
