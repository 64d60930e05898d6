# make run   - install what is missing, build, start the desktop application (headless without a display)
# make test  - install what is missing, build, run every test through CTest, then once more in a
#              build that uses the portable POSIX variants of the Linux-only OS calls
# make bench - install what is missing, build, run the benchmarks
# make test-sanitize - the tests in an AddressSanitizer + UBSan build (CI runs it after make test)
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
# in: the node then keeps them in a file of the user's own, and says so.
run: build
	@keystore=""; \
	if [ -z "$$DBUS_SESSION_BUS_ADDRESS" ] && ! echo "$(ARGS)" | grep -q -- '--key-store'; then \
	    echo "make run: no desktop session here; keeping the keys in ~/.config/nookbox/keys (--key-store file)" >&2; \
	    keystore="--key-store file"; \
	fi; \
	if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	    exec $(BUILD)/src/nookbox $$keystore $(ARGS); \
	else \
	    exec $(BUILD)/src/nookbox --headless $$keystore $(ARGS); \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-portable

# The suite in a build whose OS calls take the portable path (pipes instead of eventfd, accept
# plus fcntl instead of accept4, no write-back hints), as on systems other than Linux. The
# benchmarks and the QML cache are left out: neither depends on these calls.
PORTABLE_BUILD ?= build-portable
test-portable: deps
	@cmake -S . -B $(PORTABLE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DNOOKBOX_PORTABLE_FALLBACKS=ON -DNOOKBOX_BUILD_BENCH=OFF -DNOOKBOX_QML_CACHEGEN=OFF \
	    -DNOOKBOX_PACKAGE_TEST=OFF >/dev/null
	@cmake --build $(PORTABLE_BUILD) -j $(JOBS)
	cd $(PORTABLE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in a folder of its
# own: a memory error, undefined behaviour or a leak at exit fails the test that caused it. CI
# runs it after `make test`. The benchmarks and the QML cache are left out.
SANITIZE_BUILD ?= build-sanitize
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
	    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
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
