# Entry points: `make demo` and `make test` do all the set-up on a fresh
# Debian machine. Everything builds under build/.
BUILD      ?= build
JOBS       ?= $(shell nproc)
# The tests wait on the programs, sockets and timers they start for about
# half of their time (two cores ran the normal suite at -j2 50% busy, at
# -j4 83%): ctest runs twice as many at once as there are cores.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo doc bench bench-backup asan tsan ci-sanitize check-layers format format-check clean

all: build

deps:
	@bash scripts/install-deps

# CMAKE_ARGS configure a new tree and are applied to an existing one.
configure: deps
	@bash scripts/configure $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The demo runs the two tools and the two libraries: it builds those (and
# the libraries below them), not the test programs.
DEMO_TARGETS := korvane-host vexa-sim stspiKorvaneMT stspiKorvane

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@bash scripts/demo $(BUILD)

# The pictures of the README: each doc/*.svg drawn from the .dot source
# beside it (Graphviz, install-deps' doc group). The SVGs are committed, so
# reading the README needs neither.
DOC_DOTS := $(wildcard doc/*.dot)
doc:
	@bash scripts/install-deps doc
	@for f in $(DOC_DOTS); do dot -Tsvg "$$f" -o "$${f%.dot}.svg" && echo "drew $${f%.dot}.svg"; done

# Benchmarks are built here only, not by `make build` or `make test`.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash scripts/bench $(BUILD)

# Backup and restore through the plug-in beside restic and borg on a tar
# made at run time (bench/backup_vs_peers.sh; BENCH_DATA_MB sets its size,
# BENCH_QUICK=1 takes 64 MB and one round).
# The peers come from Debian through install-deps' bench group, asked for
# here only.
bench-backup: build
	@bash scripts/install-deps bench
	@bash bench/backup_vs_peers.sh $(BUILD)

# Sanitizer trees live beside the normal one (scripts/sanitize).
# AddressSanitizer with UndefinedBehaviorSanitizer runs every test program;
# ThreadSanitizer runs the programs of the modules that start threads or are
# called from several: Halvex's threads, locks, conditions, pools, files and
# blocklets; the transport; the page cache and data mover; the bridge's
# read-ahead pipe; the simulator's
# sessions; the block store's lock-free statistics and pool registry, the
# pool's access control and work queue, the BLOB space's tag locks, the
# API's handles and sessions that threads share, the block-store server's
# connection threads, and the client's transactions against server halves
# on threads of their own, the stream handles and the ZNP4 client and
# target, the store's retrieve queue and blocklet extractor, whose workers
# meet readers and parameter loads, the retrieve stream's request thread,
# and the BLOB sub-trees' defragmentation workers and repair jobs, which
# meet writers of the live sub-tree and each other, and the administration
# transactions' server halves on threads of their own (Verify2's verify
# thread beside the connection's watch), and korvane-host's restore, whose
# output is written on a thread of its own. Within these programs, the
# cases that only push volume through one client are left to the other
# trees (scripts/sanitize says which, and why).
TSAN_TESTS = halvex_foundation_test halvex_containers_test halvex_datapath_test \
             plugin_xcomm_test plugin_datamover_test plugin_bridge_test tools_appliance_test \
             halvex_net_test halvex_disk_test halvex_runtime_test \
             zarnel_base_test zarnel_pool_test zarnel_api_test zarnel_server_test \
             zarnel_session_test zarnel_stream_test zarnel_znp4_test zarnel_index_test \
             zarnel_blob_test zarnel_store_test zarnel_cluster_test \
             zarnel_view_test zarnel_local_test zarnel_admin_test tools_host_test

asan: deps
	JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) bash scripts/sanitize address

tsan: deps
	JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) bash scripts/sanitize thread $(TSAN_TESTS)

ci-sanitize: asan tsan

# No include runs up the layers (also a ctest test, see tests/CMakeLists.txt).
check-layers:
	@scripts/check-layers .

# The tracked C/C++ sources against .clang-format: check only, or rewrite.
FORMAT_FILES = git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'

format-check: deps
	@$(FORMAT_FILES) | xargs -0 clang-format --style=file --dry-run -Werror

format:
	@$(FORMAT_FILES) | xargs -0 clang-format --style=file -i

clean:
	rm -rf build build-asan build-tsan
