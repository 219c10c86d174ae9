# The everyday commands. Each installs what is missing first.
.PHONY: deps build test soak run bench fuzz format clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev -j $(JOBS)

# The long crash and concurrency run: killed batch imports, captures and host
# starts beside imports, deletions and SVG renders.
soak: build
	NIBBET_DESKTOP_EXE=build/dev/bin/nibbet-desktop NIBBET_HOST_EXE=build/dev/bin/nibbet-host \
	  NIBBET_UI_PACKAGES=build/dev/apps/desktop/ui/web node tests/soak/soak.mjs --long

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@scripts/run-desktop build/release

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@scripts/run-benchmarks build/bench

fuzz:
	@NIBBET_FUZZ_DEPS=1 scripts/install-deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# Lays out the C++ files; `make test` checks the same files (the ctest `format`).
format:
	@scripts/format

clean:
	rm -rf build
