# Front end of the CMake build; `make run` and `make test` do all the set-up themselves.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FORMAT_DIRS := src tests bench fuzz tools
FORMAT_FILES = $(shell find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null)

.DEFAULT_GOAL := build
.PHONY: help deps build run test tsan bench fuzz format format-check lint stop-db clean

# Lists the targets with the summary after "##" on each target's line.
help: ## this list
	@grep -E '^[a-z][a-z-]*:.*## ' $(firstword $(MAKEFILE_LIST)) \
	  | awk -F ':.*## ' '{ printf "  %-13s %s\n", $$1, $$2 }'

# Installs the missing Debian packages; quiet when everything is there.
deps: ## install the missing Debian packages (scripts/install-deps)
	@scripts/install-deps

# The release binary build/release/quorvia-api.
build: deps ## the release binary build/release/quorvia-api
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS)

# Runs the server in the foreground against the development cluster in var/.
run: build ## the server on :8080 against a local PostgreSQL that it starts itself
	@scripts/dev-run

# The debug build with AddressSanitizer and UndefinedBehaviorSanitizer and every test, then the
# ThreadSanitizer build of the tests of shared state (see tsan); in each build CTest starts and
# stops the throwaway PostgreSQL and Redis servers itself.
test: deps ## the debug build with sanitizers and every test, then the ThreadSanitizer tests
	cmake --preset debug
	cmake --build --preset debug --parallel $(JOBS)
	ctest --preset debug --parallel $(JOBS)
	$(tsan-steps)

# The Debian package of the release build, build/release/package/quorvia-api_<version>_<arch>.deb
# (CPack; what `cmake --install` installs, under /usr).
.PHONY: package
package: build ## the Debian package build/release/package/quorvia-api_<version>_<arch>.deb
	cpack --config build/release/CPackConfig.cmake

# Only the ThreadSanitizer build (build/tsan): the limiter, the pools, the logger, the access log
# writer, the server's shutdown and the shared Redis client under several threads.
tsan: deps ## only the ThreadSanitizer build and its tests of shared state
	$(tsan-steps)

define tsan-steps
cmake --preset tsan
cmake --build --preset tsan --parallel $(JOBS)
ctest --preset tsan --parallel $(JOBS)
endef

# The load benchmarks against their yardsticks (bench/run; about ten minutes, never part of
# `make test`): the release build, the micro-benchmarks of the per-request work (bench/micro,
# into build/bench/micro.txt), then bench/run, whose table lands in build/bench/results.md.
bench: ## the load benchmarks (about ten minutes; build/bench/results.md)
	@scripts/install-deps bench
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS)
	@mkdir -p build/bench
	build/release/bench/quorvia-bench-micro --benchmark_out=build/bench/micro.json \
	  --benchmark_out_format=json | tee build/bench/micro.txt
	bench/run

# The fuzz targets under libFuzzer (clang, build/fuzz), each for FUZZ_SECONDS (default 60),
# FUZZ_JOBS at a time (default 1), FUZZ_TARGETS to pick some; an input that crashes one is kept
# in fuzz/corpus/<target>/ and fails the run. `make test` replays the corpora as tests.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz: ## the fuzz targets for FUZZ_SECONDS each (FUZZ_JOBS, FUZZ_TARGETS)
	@scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz --parallel $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run $(FUZZ_TARGETS)

# Without files clang-format would read standard input, hence the guard.
format: ## format the C++ sources with clang-format
	$(if $(FORMAT_FILES),@clang-format -i $(FORMAT_FILES),@true)

format-check: ## check the formatting, as CI does
	$(if $(FORMAT_FILES),@clang-format --dry-run --Werror $(FORMAT_FILES),@true)

# clang-tidy 14 with .clang-tidy over every .cpp of src/ (and the headers of src/ they include),
# JOBS files at a time; any finding fails. It reads the compile database of the lint preset, a
# clang 14 build that is configured and never built: the g++ builds' databases carry g++-only
# flags. Prints the findings only.
lint: deps ## clang-tidy over src/, as CI does (JOBS files at a time)
	@cmake --preset lint >/dev/null
	@set -o pipefail; run-clang-tidy-14 -quiet -p build/lint -j $(JOBS) \
	  -header-filter='^$(CURDIR)/src/' '^$(CURDIR)/src/.*\.cpp$$' 2>&1 \
	  | { grep -Ev '^clang-tidy(-14)? | generated\.$$' || true; }
	@echo 'lint: clang-tidy found nothing in src/'

# Stops the development cluster that `make run` leaves running.
stop-db: ## stop the development cluster that make run leaves running
	@scripts/dev-run stop-db

# Removes the build trees; the development cluster and var/dev.env stay.
clean: ## remove the build trees
	rm -rf build
