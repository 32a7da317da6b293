# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install missing packages, build a release binary, start the proxy
#   make test   the same set-up, then build and run every test (release and ASan+UBSan)

.PHONY: run test setup build build-asan fuzz bench clean

run: build
	./build/release/src/palvo-proxy

test: export PALVO_SETUP_TEST = 1
test: setup
	cmake --preset release
	cmake --build --preset release
	ctest --preset release
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz; fi

setup:
	./tools/setup-deps.sh

build: setup
	cmake --preset release
	cmake --build --preset release --target palvo-proxy

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzz_targets
	ctest --preset fuzz

bench: export PALVO_SETUP_BENCH = 1
bench: setup
	cmake --preset release
	cmake --build --preset release
	./bench/run.sh build/release

clean:
	rm -rf build
