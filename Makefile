# Entry points: `make demo` and `make test` do all the set-up on a fresh
# Debian machine. Everything builds under build/.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo bench asan tsan ci-sanitize clean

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

# What CI runs under sanitizers besides the normal suite: the decoders of
# outside input under AddressSanitizer, the threaded modules under
# ThreadSanitizer.
ASAN_TESTS = hx_kvparam_test hx_comline_test hx_arg_test hx_lib_test hx_compress_mutation_test hx_codec_test \
             hx_lzjb_test hx_toofast_test \
             hx_compress_header_test hx_error_test xcomm_test ost_xdr_test ost_msg_test \
             dm_msg_test dm_file_test dm_file_sim_test hx_net_mutation_test hx_parse_test \
             hx_net_addr_test
TSAN_TESTS = hx_metrics_test hx_usebanks_test hx_blocklets_test hx_blocklets_counter_test \
             hx_thread_test hx_cond_test pcache_test xcomm_test dm_file_sim_test hx_clientsv_test \
             hx_secure_socket_test hx_socket_test

ci-sanitize: deps
	JOBS=$(JOBS) bash scripts/sanitize address $(ASAN_TESTS)
	JOBS=$(JOBS) bash scripts/sanitize thread $(TSAN_TESTS)

clean:
	rm -rf build build-asan build-tsan
