# `make run` and `make test` work on a fresh Debian machine: they install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most C++ tests wait on child processes, sockets and deadlines rather than compute, so two more
# run at once than there are jobs: on two cores the suite took 542 s at -j 2 and 355 s at -j 4.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-stress run demo bench asan clean format format-check renderer renderer-test

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure renderer
	cmake --build $(BUILD) -j $(JOBS)

# The C++ suite runs beside the page's (scripts/run-suites says why). The layout check and the
# benchmark configuration (tests off, which must keep configuring) keep one core busy for a few
# seconds each; they run beside the suites, whose cases mostly wait, rather than before and after
# them. Their output is printed when one of them fails; any of the three failing fails the run.
test: build
	@$(LAYOUT_CHECK) > $(BUILD)/format-check.log 2>&1 & layout=$$!; \
	cmake -S . -B $(BUILD)-bench -G Ninja -DQUARN_BUILD_BENCH=ON -DQUARN_BUILD_TESTS=OFF $(CMAKE_FLAGS) \
	  > $(BUILD)/bench-configure.log 2>&1 & bench=$$!; \
	scripts/run-suites $(BUILD) $(CTEST_JOBS); suites=$$?; \
	wait $$layout; layout=$$?; wait $$bench; bench=$$?; \
	if [ $$layout -ne 0 ]; then cat $(BUILD)/format-check.log; echo "test: the layout check failed (make format mends it)"; fi; \
	if [ $$bench -ne 0 ]; then cat $(BUILD)/bench-configure.log; echo "test: the benchmark configuration failed"; fi; \
	[ $$suites -eq 0 ] && [ $$layout -eq 0 ] && [ $$bench -eq 0 ]

# The suites repeated under load (busy loops on every core), to find tests that pass only on a
# quiet machine; see scripts/test-stress. Not part of `make test`: it takes an hour or more.
test-stress: build
	scripts/test-stress $(BUILD)

# The web user interface: renderer/dist is what the desktop program embeds.
renderer: deps
	cd renderer && npm run build

# Type check, unit and component tests, then browser tests against the built dist/ (some of
# them against the real Core, whose harness program the C++ build makes).
renderer-test: build
	cd renderer && npm run check && npm run test:unit && npm run test:e2e

run: build
	scripts/run

# The program on the demo's own profile with a signed catalog of its own on 127.0.0.1 that
# offers the test engine and stem separator (the fake sidecar); see scripts/demo/run.
# `make demo DEMO_ARGS=--fresh` starts on a new profile.
DEMO_ARGS ?=
demo: build
	QUARN_BUILD_DIR=$(BUILD) scripts/demo/run $(DEMO_ARGS)

# The benchmarks, each beside its anchor program (installed by `install-deps --bench`).
bench:
	scripts/install-deps --bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DQUARN_BUILD_BENCH=ON -DQUARN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/run-bench $(BUILD)-bench

asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DQUARN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	scripts/run-asan-tests $(BUILD)-asan -j $(JOBS)

SOURCES = find libs bench tests desktop -name '*.[ch]pp' -not -path '*/node_modules/*'
# Fails on a file whose layout differs from .clang-format; `make format` mends it.
LAYOUT_CHECK = $(SOURCES) | xargs -P $(JOBS) -n 50 clang-format --dry-run --Werror

format: deps
	$(SOURCES) | xargs -P $(JOBS) -n 50 clang-format -i

format-check: deps
	$(LAYOUT_CHECK)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan renderer/dist renderer/test-results
