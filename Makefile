# The two commands of the README: `make run` and `make test`.
# Both install missing Debian packages first (scripts/bootstrap.sh).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
# How long `make fuzz` runs each fuzz target.
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap build run run-cluster test test-asan test-tsan windows test-windows fuzz bench package screenshots format clean

all: build

bootstrap:
	@scripts/bootstrap.sh

# $(call configure_build,dir,extra cmake flags)
define configure_build
	@cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) $(3) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(1) -j $(JOBS)
endef

build: bootstrap
	$(call configure_build,build,RelWithDebInfo,)

run: build
	@scripts/run-local.sh build

# N relay nodes (MAELSTRAND_CLUSTER_NODES, 3) and account service nodes behind nginx, on loopback.
run-cluster: build
	@scripts/run-cluster.sh build

test: build
	@cd build && ctest $(CTEST_FLAGS)

test-asan: bootstrap
	$(call configure_build,build-asan,Debug,-DMAELSTRAND_SANITIZE=address -DMAELSTRAND_WERROR=ON)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

test-tsan: bootstrap
	$(call configure_build,build-tsan,Debug,-DMAELSTRAND_SANITIZE=thread -DMAELSTRAND_WERROR=ON)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizer/tsan.supp ctest $(CTEST_FLAGS)

# Windows: the engine, maelstrand.exe and their tests cross-built with mingw-w64 into
# build-windows (see cmake/mingw-w64.cmake), the tests run under Wine.
windows: bootstrap
	@cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-windows -j $(JOBS)

test-windows: windows build
	@scripts/test-windows.sh build-windows build $(CTEST_FLAGS)

# The libFuzzer targets (clang++): every kept input once, then each target for FUZZ_SECONDS.
fuzz: bootstrap
	@CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAELSTRAND_FUZZ=ON \
		-DMAELSTRAND_BUILD_TESTS=OFF -DMAELSTRAND_BUILD_BENCH=OFF -DMAELSTRAND_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target maelstrand_fuzz
	@cd build-fuzz/fuzz && ctest $(CTEST_FLAGS)
	@fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The Debian packages (clients, services) in build/packages.
package: build
	@cd build && { cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }; } && ls -1 "$$PWD"/packages/*.deb

# The desktop client's window in its main states, as PNG files in build/screenshots/, rendered
# under a virtual X server against relay and account services on loopback.
screenshots: build
	@rm -rf build/screenshots
	@xvfb-run -a -s "-screen 0 1600x1000x24" build/client_gui/tests/gui_screenshots build/screenshots

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build build-asan build-tsan build-fuzz build-windows
