# lbd: the front door. Thin targets over CMake and the kernel build.
#   make demo   the main job: a loop on a simulated access point, found and reported
#   make test   every test, installing what it needs on a fresh Debian machine

JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE  ?= cmake
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-tsan demo test test-unit test-asan test-tsan clean

all: build

deps:
	@scripts/install-deps

# One build directory per flavour.
$(BUILD)/%/CMakeCache.txt: | deps
	$(CMAKE) -S . -B $(BUILD)/$* -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) $(FLAVOUR_FLAGS)

$(BUILD)/asan/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_SANITIZE=address
$(BUILD)/tsan/CMakeCache.txt: FLAVOUR_FLAGS = -DLBD_SANITIZE=thread

build: $(BUILD)/default/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/default -j $(JOBS)
build-asan: $(BUILD)/asan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
build-tsan: $(BUILD)/tsan/CMakeCache.txt
	$(CMAKE) --build $(BUILD)/tsan -j $(JOBS)

test-unit: build
	cd $(BUILD)/default && ctest --output-on-failure -j $(JOBS)
test-asan: build-asan
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)
test-tsan: build-tsan
	cd $(BUILD)/tsan && ctest --output-on-failure -j $(JOBS) -L concurrency

# Every test. Each suite prints its own pass/fail lines; the first failure stops the run.
TEST_SUITES = test-unit test-asan test-tsan
test: deps
	@set -e; for t in $(TEST_SUITES); do echo "=== $$t"; $(MAKE) --no-print-directory $$t; done
	@echo "=== all test suites passed"

demo: build
	@echo "demo: the simulator is not built yet"

clean:
	rm -rf $(BUILD)
