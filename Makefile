# Front end of the CMake build; `make run` and `make test` do all the set-up themselves.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FORMAT_DIRS := src tests bench
FORMAT_FILES = $(shell find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null)

.DEFAULT_GOAL := build
.PHONY: deps build run test format format-check stop-db clean

# Installs the missing Debian packages; quiet when everything is there.
deps:
	@scripts/install-deps

# The release binary build/release/quorvia-api.
build: deps
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS)

# Runs the server in the foreground against the development cluster in var/.
run: build
	@scripts/dev-run

# The debug build with AddressSanitizer and UndefinedBehaviorSanitizer and every test;
# CTest starts and stops the throwaway PostgreSQL and Redis servers itself.
test: deps
	cmake --preset debug
	cmake --build --preset debug --parallel $(JOBS)
	ctest --preset debug --parallel $(JOBS)

# Without files clang-format would read standard input, hence the guard.
format:
	$(if $(FORMAT_FILES),@clang-format -i $(FORMAT_FILES),@true)

format-check:
	$(if $(FORMAT_FILES),@clang-format --dry-run --Werror $(FORMAT_FILES),@true)

# Stops the development cluster that `make run` leaves running.
stop-db:
	@scripts/dev-run stop-db

# Removes the build trees; the development cluster and var/dev.env stay.
clean:
	rm -rf build
