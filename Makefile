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

.PHONY: deps deps-run build run install test test-cpp test-js test-browser test-e2e bench clean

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

bench: deps
	@$(call configure,ON,ON)
	@cmake --build $(BUILD) -j $(JOBS)
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD)
