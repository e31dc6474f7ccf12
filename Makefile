# Entry points: `make demo` and `make test` do all the set-up on a fresh
# Debian machine. Everything builds under build/.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo bench asan tsan clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo $(BUILD)

bench: build
	@bash scripts/bench $(BUILD)

# Sanitizer trees live beside the normal one.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DKORVANE_SANITIZE=address"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DKORVANE_SANITIZE=thread"

clean:
	rm -rf build build-asan build-tsan
