# make run   - install what is missing, build, start the desktop application (headless without a display)
# make test  - install what is missing, build, run every test through CTest, then once more in a
#              checked build (sanitizers, portable OS calls: see test-sanitize)
# make bench - install what is missing, build, run the benchmarks
# make test-sanitize - only the second half of make test
# make test-portable - the tests in a plain build with the portable OS calls (not part of make test)
# make fuzz  - the fuzz targets under libFuzzer (clang), FUZZ_SECONDS each (see scripts/run-fuzz)
# make screenshots - the desktop application's screens as PNGs in build/screenshots (under Xvfb)
# make package - the Debian package build/nookbox_VERSION-1_ARCH.deb (CPack)
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps configure build run test test-portable test-sanitize fuzz bench screenshots package clean

deps:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps; else sudo scripts/install-deps; fi

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# With a display (DISPLAY or WAYLAND_DISPLAY) the desktop application, else the node headless.
# Without a desktop session (no D-Bus session bus) there is no Secret Service to keep the keys
# in: the node then keeps them in a file of the user's own, says so, and saves that choice, so
# that the window started later on the same folder finds the keys there too.
run: build
	@keystore=""; \
	if [ -z "$$DBUS_SESSION_BUS_ADDRESS" ] && ! echo "$(ARGS)" | grep -q -- '--key-store'; then \
	    echo "make run: no desktop session here; keeping the keys in ~/.config/nookbox/keys (--key-store file, saved)" >&2; \
	    keystore="--key-store file --save-key-store"; \
	fi; \
	if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	    exec $(BUILD)/src/nookbox $$keystore $(ARGS); \
	else \
	    exec $(BUILD)/src/nookbox --headless $$keystore $(ARGS); \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-sanitize

# The suite in a build whose OS calls take the portable path (pipes instead of eventfd, accept
# plus fcntl instead of accept4, no write-back hints), as on systems other than Linux. make test
# runs these calls in its sanitizer build; this plain build is for chasing a difference between
# the two. The benchmarks and the QML cache are left out: neither depends on these calls.
PORTABLE_BUILD ?= build-portable
test-portable: deps
	@cmake -S . -B $(PORTABLE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DNOOKBOX_PORTABLE_FALLBACKS=ON -DNOOKBOX_BUILD_BENCH=OFF -DNOOKBOX_QML_CACHEGEN=OFF \
	    -DNOOKBOX_PACKAGE_TEST=OFF >/dev/null
	@cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	cd $(PORTABLE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in a folder of its
# own: a memory error, undefined behaviour or a leak at exit fails the test that caused it. The
# same build takes the portable OS calls (pipes instead of eventfd, accept plus fcntl instead of
# accept4, no write-back hints), so that the code other systems run is tested here too, under
# the sanitizers; the first half of make test runs the Linux calls. -O1 -g1 as the sanitizers'
# documentation suggests: at -O2 -g the instrumented build took two to four times as long to
# compile (110 s against 47 s for one test file) for no finding the tests need. The benchmarks
# and the QML cache are left out.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DNOOKBOX_PORTABLE_FALLBACKS=ON \
	    -DNOOKBOX_BUILD_BENCH=OFF -DNOOKBOX_QML_CACHEGEN=OFF -DNOOKBOX_PACKAGE_TEST=OFF >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS)

# The parsers of outside input under libFuzzer with ASan and UBSan, in a clang build of their own
# (build-fuzz): FUZZ_SECONDS each (600), FUZZ_TARGETS="a b" to pick, FUZZ_JOBS at once (1).
FUZZ_BUILD ?= build-fuzz
fuzz:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps --fuzz; else sudo scripts/install-deps --fuzz; fi
	JOBS=$(JOBS) scripts/run-fuzz $(FUZZ_BUILD)

screenshots: build
	scripts/screenshots $(BUILD)

# Install it with: apt install ./build/nookbox_*.deb (the package's own tests: ctest -L package).
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bench/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(PORTABLE_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
