# Entry points: `make demo`, `make test`, `make bench`, `make fuzz`, `make format`.
# Each flavour builds in build/<flavour> with CMake + Ninja.
JOBS   ?= $(shell nproc)
CMAKE  ?= cmake
CTEST  ?= ctest
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 600

FLAVOURS := release asan tsan m32

CONF_release := -DNAS_FLAVOUR=release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
CONF_asan    := -DNAS_FLAVOUR=asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
CONF_tsan    := -DNAS_FLAVOUR=tsan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
CONF_m32     := -DNAS_FLAVOUR=m32 -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
                "-DCMAKE_C_FLAGS=-m32 -D_FILE_OFFSET_BITS=64" \
                "-DCMAKE_CXX_FLAGS=-m32 -D_FILE_OFFSET_BITS=64" \
                -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu

.PHONY: all deps demo test bench fuzz format clean $(addprefix build-,$(FLAVOURS)) \
        $(addprefix test-,$(FLAVOURS)) test-valgrind

all: build-release

# `make test` checks the dependencies once and tells its sub-make so.
deps:
ifeq ($(NAS_DEPS_DONE),)
	bash scripts/install-deps
endif

build/%/build.ninja: | deps
	$(CMAKE) -S . -B build/$* -G Ninja $(CONF_$*)

$(addprefix build-,$(FLAVOURS)): build-%: build/%/build.ninja
	$(CMAKE) --build build/$* -j $(JOBS)

# The demo needs nas-host, the plugin and nas-appliance (it runs two) of
# the release build.
demo: build/release/build.ninja
	$(CMAKE) --build build/release -j $(JOBS) --target nas-host nas-appliance
	build/release/tools/host/nas-host demo

test: deps
	bash scripts/check-format
	bash scripts/check-port-2049
	$(MAKE) NAS_DEPS_DONE=1 test-release test-asan test-m32 test-tsan test-valgrind
	@echo "make test: all flavours passed"

test-release: build-release
	cd build/release && $(CTEST) $(CTEST_ARGS) -LE valgrind

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST) $(CTEST_ARGS) -LE valgrind

test-m32: build-m32
	cd build/m32 && $(CTEST) $(CTEST_ARGS) -LE valgrind

test-tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) $(CTEST_ARGS) -L 'concurrency|boundary'

test-valgrind: build-release
	cd build/release && $(CTEST) $(CTEST_ARGS) -L valgrind

# The reliability suites (label soak) with their full counts; see docs/RELIABILITY.md.
.PHONY: soak
soak: build-release
	cd build/release && NAS_RELIABILITY_FULL=1 $(CTEST) $(CTEST_ARGS) -L soak

bench: build-release
	$(CMAKE) --build build/release --target bench
	bash bench/run.sh build/release

# Each libFuzzer target for FUZZ_SECONDS (default 60); never part of `make test`.
fuzz: deps
	$(MAKE) -C fuzz run

# `make install` (PREFIX, DESTDIR): the 64-bit plugin, nas-host and
# nas-appliance with their manual pages and bash completion from the release
# build, the 32-bit plugin from the m32 build (cmake/install.cmake), and the
# Wireshark dissector (docs/CAPTURE.md). With PREFIX=/usr the dissector lands
# in Debian's Lua plugin folder, where tshark and Wireshark load it;
# WIRESHARK_LUA_DIR=$$HOME/.local/lib/wireshark/plugins installs it for one
# user. `make uninstall` with the same PREFIX and DESTDIR removes the same.
PREFIX ?= /usr/local
WIRESHARK_LUA_DIR ?= $(PREFIX)/lib/x86_64-linux-gnu/wireshark/plugins
BUILD_RELEASE ?= build/release
BUILD_M32 ?= build/m32
NAS_INSTALLED := bin/nas-host bin/nas-appliance \
  lib/x86_64-linux-gnu/libvendor_nas_plugin.so lib/i386-linux-gnu/libvendor_nas_plugin.so \
  share/man/man1/nas-host.1 share/man/man1/nas-appliance.1 \
  share/bash-completion/completions/nas-host share/bash-completion/completions/nas-appliance
.PHONY: install install-built uninstall
install: build/release/build.ninja build/m32/build.ninja
	$(CMAKE) --build build/release -j $(JOBS) --target vendor_nas_plugin nas-host nas-appliance nas_docs
	$(CMAKE) --build build/m32 -j $(JOBS) --target vendor_nas_plugin
	$(MAKE) install-built

# What is already built, installed without building (the install test's
# way); BUILD_M32= leaves the 32-bit plugin out.
install-built:
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD_RELEASE) --prefix $(PREFIX) --strip --component plugin
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD_RELEASE) --prefix $(PREFIX) --strip --component tools
	$(if $(BUILD_M32),DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD_M32) --prefix $(PREFIX) --strip --component plugin)
	install -D -m 644 tools/wireshark/nas400010.lua $(DESTDIR)$(WIRESHARK_LUA_DIR)/nas400010.lua

uninstall:
	rm -f $(addprefix $(DESTDIR)$(PREFIX)/,$(NAS_INSTALLED)) $(DESTDIR)$(WIRESHARK_LUA_DIR)/nas400010.lua

# Every C and C++ source in the style of its tree (clang-format-14); the
# check of the same is scripts/check-format.
format:
	bash scripts/check-format --fix

clean:
	rm -rf build
