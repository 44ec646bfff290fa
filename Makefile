# Two commands set everything up on a fresh Debian 12 machine:
#   make run   - install what is missing, build, start Quillet
#   make test  - install what is missing, build with sanitizers, run every test
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench format clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

# Starts the window. Without a display, run it under Xvfb:
#   xvfb-run -a ./build/release/src/app/quillet
run: build
	./build/release/src/app/quillet

test: deps
	cmake --preset test >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	bash bench/run.sh

format:
	find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
