# Kelvory: `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
# `make run` installs only what building and running need; every test target adds the test tools.
BUILD  ?= build
JOBS   ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
MAKEFLAGS += --no-print-directory

# configure(testing, benchmarks)
configure = cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKELVORY_WERROR=$(if $(CI),ON,OFF) \
	-DBUILD_TESTING=$(1) -DKELVORY_BENCH=$(2) >/dev/null
ctest = cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer, in a build of their own.
# The sanitizers make the code several times slower: a test with a time budget that misses it there
# gets one more run (a fault the sanitizers report fails both).
ASAN_BUILD ?= $(BUILD)/asan
ASAN_FLAGS  = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# The libFuzzer targets (tests/fuzz): clang 16 over the system's libstdc++, whose <expected> wants a
# concepts level that clang 16 does not report.
FUZZ_BUILD   ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 600
FUZZ_AT_ONCE ?= 4
FUZZ_FLAGS    = -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
                -fsanitize-ignorelist=$(CURDIR)/tests/fuzz/ignorelist.txt
FUZZ_CXXFLAGS = $(FUZZ_FLAGS) -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L

.PHONY: deps deps-run build run install test test-cpp test-js test-browser test-e2e test-asan fuzz bench clean

deps-run:
	@scripts/install-deps run

deps:
	@scripts/install-deps run test

build: deps
	@$(call configure,ON,OFF)
	@cmake --build $(BUILD) -j $(JOBS)

run: deps-run
	@$(call configure,OFF,OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target kelvory
	$(BUILD)/kelvory

# The program, its desktop entry, icons and metadata under PREFIX (default /usr/local).
install: deps-run
	@$(call configure,OFF,OFF)
	@cmake --build $(BUILD) -j $(JOBS) --target kelvory kelvory_icons
	@cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	@$(ctest)

test-cpp: build
	@$(ctest) -L '^cpp$$'

test-js: build
	@$(ctest) -L '^js$$'

test-browser: build
	@$(ctest) -L '^browser$$'

test-e2e: build
	@$(ctest) -L '^e2e$$'

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DBUILD_TESTING=ON -DKELVORY_BENCH=OFF \
		"-DCMAKE_CXX_FLAGS=$(ASAN_FLAGS)" "-DCMAKE_C_FLAGS=$(ASAN_FLAGS)" >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L '^cpp$$' --repeat until-pass:2

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVORY_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
		"-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_AT_ONCE)

bench: deps
	@$(call configure,ON,ON)
	@cmake --build $(BUILD) -j $(JOBS)
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
