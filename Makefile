# Two commands set everything up on a fresh Debian 12 machine:
#   make run   - install what is missing, build, start Quillet
#   make test  - install what is missing, check the layout (clang-format),
#                build with sanitizers, run every test
JOBS ?= $(shell nproc)

.PHONY: deps build run test package bench bench-soak fuzz format format-check clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

# Starts the window. Without a display, run it under Xvfb:
#   xvfb-run -a ./build/release/src/app/quillet
run: build
	./build/release/src/app/quillet

# The Debian package, from the optimised build: build/release/quillet_<version>_<arch>.deb.
package: build
	cd build/release && cpack -G DEB >/dev/null
	@ls -t build/release/quillet_*.deb | head -n 1

# Every test of a suite named ...ConcurrencyTest also runs under
# ThreadSanitizer. Those suites hold the tests whose outcome depends on more
# than one thread at work, and none of them decodes images: libvips' worker
# threads synchronise through GLib's futex-based locks, which TSan cannot see.
TSAN_TESTS = *ConcurrencyTest.*
test: deps format-check
	cd tests/pages && npm ci --no-audit --no-fund
	cmake --preset test >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
	cmake --preset tsan >/dev/null
	cmake --build build/tsan -j $(JOBS) --target core_tests shell_tests quillet-cli fake-llama-server
	cd build/tsan && export PATH="$$(bash $(CURDIR)/tests/support/clean_path.sh $(CURDIR)/build/tsan/clean-path)" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ./tests/core_tests --gtest_filter='$(TSAN_TESTS)' && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ./tests/shell_tests --gtest_filter='$(TSAN_TESTS)'
	$(MAKE) package
	bash tests/packaging/check_package.sh build/release


# Benchmarks with their baselines, printed as ratios (see bench/run.sh).
bench: deps
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	bash bench/run.sh

# Only the 10,000-file soak through the Rename bridge (see bench/run.sh).
bench-soak: deps
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS) --target quillet-bridge-bench
	bash bench/run.sh soak

# Fuzzes the file readers (Office, e-mail, image, PDF), the JSON readers and
# the content-date readers for FUZZ_SECONDS each (clang/libFuzzer). The seeds
# of fuzz_content_date start with a byte that chooses the kind of file. The
# system libraries' process-lifetime caches (fontconfig's, reached through
# the PDF renderer) and ImageMagick's leak on a damaged BMP are not leaks of
# ours: the tests' suppressions apply.
FUZZ_SECONDS ?= 60
FUZZ_ENV = LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
fuzz: deps
	bash scripts/install-deps.sh clang libclang-rt-14-dev
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	mkdir -p build/fuzz/corpus-office build/fuzz/corpus-email build/fuzz/corpus-image build/fuzz/corpus-pdf build/fuzz/corpus-json build/fuzz/corpus-date
	$(FUZZ_ENV) ./build/fuzz/fuzz/fuzz_office -max_total_time=$(FUZZ_SECONDS) build/fuzz/corpus-office fuzz/seeds/office
	$(FUZZ_ENV) ./build/fuzz/fuzz/fuzz_email -max_total_time=$(FUZZ_SECONDS) build/fuzz/corpus-email fuzz/seeds/email
	$(FUZZ_ENV) ./build/fuzz/fuzz/fuzz_image -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 build/fuzz/corpus-image fuzz/seeds/image
	$(FUZZ_ENV) ./build/fuzz/fuzz/fuzz_pdf -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 build/fuzz/corpus-pdf fuzz/seeds/pdf
	$(FUZZ_ENV) ./build/fuzz/fuzz/fuzz_config -max_total_time=$(FUZZ_SECONDS) build/fuzz/corpus-json fuzz/seeds/json
	$(FUZZ_ENV) ./build/fuzz/fuzz/fuzz_content_date -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 build/fuzz/corpus-date fuzz/seeds/date

# The C++ sources as the repository's .clang-format lays them out (Debian's
# clang-format): `make test` refuses any other layout, `make format` fixes it.
FORMATTED = find src tests bench fuzz -path tests/pages/node_modules -prune -o \
	  \( -name '*.cc' -o -name '*.h' \) -print
format-check:
	bash scripts/install-deps.sh clang-format
	$(FORMATTED) | xargs clang-format --dry-run -Werror

format:
	bash scripts/install-deps.sh clang-format
	$(FORMATTED) | xargs clang-format -i

clean:
	rm -rf build
