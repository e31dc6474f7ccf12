# Helpers shared by the folders' CMakeLists.
#
# Sources are found by globbing so that parallel work on different modules
# never has to touch the same list; unit tests are the *_test.cpp files that
# stand beside their module.

# korvane_sources(<out-var> <dir>...): the non-test .cpp/.c files below the dirs.
function(korvane_sources out)
  set(all "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND all ${found})
  endforeach()
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER all EXCLUDE REGEX "_fuzz\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Test programs: the *_test.cpp files of one folder make one program
# (halvex/foundation -> halvex_foundation_test), not one program per file:
# every program links the objects under test once more, and those link steps
# were most of the tests' build time. Within a folder:
#  - a *_st_test.cpp joins the folder's single-threaded program
#    (<folder>_st_test), linked with ST_LIBS instead of LIBS;
#  - a test that defines its own main, or that interposes symbols of the
#    libraries (listed in KORVANE_OWN_TEST_PROGRAMS), stays a program of its
#    own, named after its file.
# ctest runs a program's cases in KORVANE_TEST_SHARDS processes (gtest's
# own sharding: each takes every Nth case), so cases of one program may
# share a process and must leave nothing behind them: starting a process
# per case cost more than most cases (2400 cases, median 0.28 s, about a
# tenth of a second of it the start), and under the sanitizers far more.
# -DKORVANE_TEST_PER_CASE=ON gives each case a process and a ctest line of
# its own again, to tell which case of a failing shard is at fault or
# whether one case disturbs the next. Tests of one folder must not reuse
# each other's suite names (the linker or gtest refuses the program if they
# do).
set(KORVANE_OWN_TEST_PROGRAMS
    pcache_fault_test  # replaces aio_suspend64 for the whole process
    # ObjectTable.DumpNamesBlocksByTheirGuardWord hands the error-stack dump
    # a 16-byte block, and the dump reads the record's closing guard word
    # beyond it: the case passes only with the stack its own program leaves.
    # Back into halvex_foundation_test once the dump stays inside the block.
    hx_object_test
)

option(KORVANE_TEST_PER_CASE "ctest runs every test case in a process of its own" OFF)
set(KORVANE_TEST_SHARDS 4 CACHE STRING "processes a test program's cases are spread over")
# A program whose longest shard takes under KORVANE_TEST_SHARD_FLOOR seconds
# in this tree by KORVANE_TEST_COSTS (every program not listed there) runs
# its cases in one process. Under AddressSanitizer a test process costs
# about a quarter of a CPU second before its first case and after its last
# (the runtime's start, the leak scan at exit), more than all the cases of
# most of these programs; four shards of each paid it four times.
set(KORVANE_TEST_SHARD_FLOOR 3 CACHE STRING
    "a program whose longest shard takes fewer seconds (KORVANE_TEST_COSTS) runs in one process")
# Programs that run in one process whatever their figure, which then only
# orders them (an entry "thread:NAME" only under ThreadSanitizer, and so
# "address:" and "normal:"). campaign_test's cases each build pools of
# their own, and four shards of it cost more CPU than one process on a
# loaded machine; zarnel_local_test under ThreadSanitizer took 24 CPU
# seconds in one process and 32 in four shards (each shard's sanitized
# start and pools). They start among the first instead of running on
# alone at the end.
set(KORVANE_TEST_ONE_PROCESS campaign_test thread:zarnel_local_test)

# ctest -j starts the costliest tests first. A tree that has run its tests
# keeps what each took (Testing/Temporary/CTestCostData.txt) and orders by
# that; a fresh clone, CI's case, has none, and ctest would start the
# shards in the order they were declared: the longest (tests/, declared
# last) would start last and run on alone while the other cores idle. The
# figures are the seconds the longest shard of each long program took
# (scripts/shard-cpu, three shards at a time on the shared machine): only
# their order matters, so rough figures serve, and a program not listed
# starts after these. Kept in step with the costs: zarnel_blob_test's
# crash runs were not listed, so under AddressSanitizer its 45-second
# shards started among the last. A program not listed also runs in one
# process (KORVANE_TEST_SHARD_FLOOR): one that grows to seconds a shard
# gets a row. zarnel_cluster_test's row is its longest shard on two cores
# (6.5 s normal, 10.8 under AddressSanitizer); under ThreadSanitizer only its
# threaded suites run, under a second in all, so one process serves them.
# zarnel_view_test in one process took 5.8 CPU seconds normal (8.6 on the
# clock, 3 of them its crash loop's file-operation case) and 31 under
# AddressSanitizer (33 on the clock): four shards, its row their longest
# (3 and 11.8 CPU seconds). Under ThreadSanitizer only its five threaded
# cases run, 5 CPU seconds in one process: its figure stays under the
# floor, since three more sanitized starts cost more than the overlap
# gains on two cores.
# zarnel_local_test (pools opened, created and closed on disk), measured on
# a merge of its first suites (open, close, settings; 23 cases) at load
# 14-18: 0.4 CPU seconds normal, 3.3-3.8 under AddressSanitizer and 6.9-8.7
# under ThreadSanitizer in one process; four shards took 5.3 and 11.7
# there (longest 1.5 and 3.7), so it stays in one process in every tree
# until the pools' crash and killed-holder cases land: whoever adds them
# measures its longest shard of four again and raises the row. With the
# deletion, compaction and local engine suites it took 18.8 CPU seconds
# normal in one process (load 25-30, 2026-12-16) and 35.9 under
# AddressSanitizer before them: one process ran last and alone, so it
# shards in the normal and AddressSanitizer trees now (a quarter of the
# one-process figures, rounded up).
# Rows added from the two-core runs of 2026-12-17 (ctest's own timings
# at -j4, doc/ci.md): campaign_test ran last and alone for the last ten
# seconds of the normal tree and twenty of AddressSanitizer's (it stays in
# one process, KORVANE_TEST_ONE_PROCESS, and now starts among the first),
# zarnel_journal_test's one process took 24 seconds in the normal tree,
# zarnel_admin_test's 29 under either sanitizer (four shards under
# ThreadSanitizer: 20 CPU seconds against 22 in one), and under
# ThreadSanitizer zarnel_local_test's one process took 37 seconds; those
# two started last there and made the tree's last half minute.
set(KORVANE_TEST_COSTS
    # program             normal  address  thread
    halvex_disk_test       45      76      10
    campaign_test          13      20       0
    integration_test       18      70       0
    blockstore_test        20      37       0
    tools_appliance_test   15      51      38
    zarnel_blob_test       13      45       6
    zarnel_cluster_test     7      11       1
    zarnel_view_test        4      12       2
    zarnel_local_test       5      10      24
    zarnel_admin_test       2       8       8
    zarnel_store_test      20      30      15
    zarnel_journal_test     6      13       0
    zarnel_api_test         2      16      28
    zarnel_znp4_test        1       6      22
    plugin_xcomm_test       2       4      19
    zarnel_session_test     9      13      16
    zarnel_index_test       3      20      15
    zarnel_server_test      1       5      12
    halvex_net_test         5       7      10
    zarnel_parse_test       1      10       0
    zarnel_filter_test      1       8       0
    plugin_bridge_test      1       5       7
    halvex_datapath_test    2       6       5
    zarnel_stream_test      1       2       4
    halvex_runtime_test     1       2       3
)

# Unity builds of the test programs: a folder's test files compile in
# batches, each batch one translation unit that includes them in turn, so
# gtest, gmock and the headers under test are parsed once a batch instead of
# once a file. Files of one folder therefore keep their file-local names
# (anonymous namespaces, statics, helper types) distinct and #undef the
# macros they define. A test file whose first directive is a #define (it
# configures the headers it includes, NDEBUG say) compiles on its own.
# -DKORVANE_UNITY_TESTS=OFF compiles every test file on its own again, to
# tell which file of a failing batch is at fault. By default a program's
# files make one batch: gtest and gmock cost seconds to parse in every unit,
# and the budget for a cold build on two cores is what matters
# (doc/ci.md); -DKORVANE_UNITY_TEST_BATCH=8 makes smaller batches, so that a changed
# test rebuilds only its own. The batch files are written here rather
# than by CMake's UNITY_BUILD, whose batches include each file by its
# absolute path: a clone in another folder then never hit ccache for them.
# Ours include each file by its path relative to the batch, which is the
# same in every clone.
option(KORVANE_UNITY_TESTS "compile the test programs of the folders that opt in as unity builds" ON)
set(KORVANE_UNITY_TEST_BATCH 0 CACHE STRING "test files in one unity batch (0: the whole program)")

# korvane_unity_batches(<program> <sources-var>): replaces the test files
# in the list named by sources-var with batch files of at most
# KORVANE_UNITY_TEST_BATCH of them each (0: one batch), written below the
# current binary folder; files marked SKIP_UNITY_BUILD_INCLUSION stay on
# their own. A batch file is rewritten only when its text changes.
function(korvane_unity_batches program sources_var)
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${program})
  set(out "")
  set(text "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS ${sources_var})
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      list(APPEND out ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${batch_dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(KORVANE_UNITY_TEST_BATCH GREATER 0 AND count EQUAL KORVANE_UNITY_TEST_BATCH)
      file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${text}")
      list(APPEND out ${batch_dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${text}")
    list(APPEND out ${batch_dir}/batch_${index}.cpp)
  endif()
  set(${sources_var} ${out} PARENT_SCOPE)
endfunction()

# korvane_test_cost(<program> <out-var>): the program's figure in
# KORVANE_TEST_COSTS for this tree's kind, 0 for a program not listed.
# korvane_test_kind(<out>): the tree's kind of test run, normal, address
# or thread (KORVANE_TEST_COSTS' columns, KORVANE_TEST_ONE_PROCESS' prefixes).
function(korvane_test_kind out)
  set(kind normal)
  if(KORVANE_SANITIZE MATCHES "address")
    set(kind address)
  elseif(KORVANE_SANITIZE MATCHES "thread")
    set(kind thread)
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

function(korvane_test_cost program out)
  korvane_test_kind(kind)
  set(kinds normal address thread)
  list(FIND kinds ${kind} column)
  math(EXPR column "${column} + 1")
  set(${out} 0 PARENT_SCOPE)
  list(FIND KORVANE_TEST_COSTS ${program} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + ${column}")
    list(GET KORVANE_TEST_COSTS ${at} cost)
    set(${out} ${cost} PARENT_SCOPE)
  endif()
endfunction()

# korvane_crash_files_first(<sources-var>): the files of the list named by
# sources-var that hold a crash suite (a suite named *Crash*) first, the
# others after them, each group in its order. gtest runs a program's cases
# in the order they are registered, so a shard then runs its crash cases
# before the others. A crash run forks the test process at every point it
# arms, and under AddressSanitizer each child pays for the pages it writes
# that the parent shares: a parent grown by every case before it (its
# heap, the quarantine of freed blocks, the stack depot) made the children
# dearer. Four shards under AddressSanitizer, before and after side by
# side: halvex_disk_test 140 and 126 CPU seconds, zarnel_blob_test 124 and
# 117, zarnel_store_test 107 and 103; the normal tree gains a little too.
# Parameterised suites are registered after the others whatever their
# file, and death tests run first in any case.
function(korvane_crash_files_first sources_var)
  set(crash "")
  set(rest "")
  foreach(src IN LISTS ${sources_var})
    file(STRINGS ${src} suites
         REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P)\\([^,]*Crash")
    if(suites)
      list(APPEND crash ${src})
    else()
      list(APPEND rest ${src})
    endif()
  endforeach()
  set(${sources_var} ${crash} ${rest} PARENT_SCOPE)
endfunction()

# The simulators the tests start (testsupport/sim_process_testing.h,
# tests/support/sim_program.h) run with libeatmydata preloaded in the normal
# tree, named to them by KORVANE_SIM_PRELOAD: their pools' syncs (a pool
# created at every start, every store's cluster flushes and journal
# rewrites) became no-ops. What those tests check is what the simulator
# answers and keeps while it runs, never what a power cut leaves (the
# crash harness's power cuts rebuild their images through the seam, and a
# process killed keeps its writes in the page cache); a simulator given a
# --zn-dir, whose files a restart reads, keeps real syncs, and so does every
# test process itself (a colocated direct-I/O case needs a real
# fdatasync). The sanitizer trees keep those stores in memory instead
# (test_sim::sanitized_store_argv), and their runtimes would have to come
# first in LD_PRELOAD. Without the library (scripts/install-deps installs
# it) the simulators sync as before.
if(NOT KORVANE_SANITIZE)
  find_library(KORVANE_EATMYDATA NAMES eatmydata)
endif()
set(korvane_test_env LIBC_FATAL_STDERR_=1)
if(KORVANE_EATMYDATA)
  list(APPEND korvane_test_env "KORVANE_SIM_PRELOAD=${KORVANE_EATMYDATA}")
endif()

# The tests' scratch files go to a file system in memory: every test gets
# TMPDIR=KORVANE_TEST_TMPDIR, which the tests read through
# testsupport/scratch_dir.h and the programs they start read themselves.
# On the root file system (ext4 without a journal, on a virtual machine)
# file creation was 3.8% of the normal tree's samples, nearly all of it
# the inode allocator passing over the files the tests before had just
# removed, and fdatasync 3.1%. The first of /dev/shm and $XDG_RUNTIME_DIR
# that is a tmpfs with KORVANE_TEST_TMPDIR_ROOM MiB free at configuration
# is taken, else nothing is set and the tests use /tmp (a container's
# /dev/shm of 64 MiB is too small). The cases whose subject is a real disk
# (direct I/O, preallocation, the data mover's AIO, a sync dropping pages)
# ask for one themselves (/var/tmp) and skip without it, as before.
set(KORVANE_TEST_TMPDIR_ROOM 4096 CACHE STRING
    "MiB a tmpfs needs free to hold the tests' scratch files")
if(NOT DEFINED CACHE{KORVANE_TEST_TMPDIR})
  set(found "")
  foreach(candidate /dev/shm $ENV{XDG_RUNTIME_DIR})
    execute_process(COMMAND stat -f -c %T ${candidate} OUTPUT_VARIABLE fs
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed OR NOT fs STREQUAL "tmpfs")
      continue()
    endif()
    execute_process(COMMAND df -Pm ${candidate} OUTPUT_VARIABLE df_out ERROR_QUIET)
    if(df_out MATCHES "\n[^ \n]+ +[0-9]+ +[0-9]+ +([0-9]+)")
      if(CMAKE_MATCH_1 GREATER_EQUAL KORVANE_TEST_TMPDIR_ROOM)
        set(found ${candidate})
        break()
      endif()
    endif()
  endforeach()
  set(KORVANE_TEST_TMPDIR "${found}" CACHE PATH
      "TMPDIR of every test (a tmpfs found at configuration; empty: /tmp)")
endif()
if(KORVANE_TEST_TMPDIR)
  list(APPEND korvane_test_env "TMPDIR=${KORVANE_TEST_TMPDIR}")
endif()

# korvane_tests(<dir> LIBS <libs...> [ST_LIBS <libs...>] [NAME <program>]
#               [GROUPS <program> <regex>...] [DEFINES <defs...>]
#               [DEPENDS <targets...>] [UNITY]): the test programs of the
# *_test.cpp files below dir, registered with ctest. NAME names the program
# of the files directly in dir. GROUPS pairs a program name with a regular
# expression: the files directly in dir whose base name matches it make that
# program instead (the caller links it with what they need beyond LIBS).
# UNITY builds them as unity builds (above) when KORVANE_UNITY_TESTS is on.
function(korvane_tests dir)
  cmake_parse_arguments(KT "UNITY" "NAME" "LIBS;ST_LIBS;DEFINES;DEPENDS;GROUPS" ${ARGN})
  if(NOT KT_ST_LIBS)
    set(KT_ST_LIBS ${KT_LIBS})
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  list(SORT tests)
  set(programs "")
  foreach(src IN LISTS tests)
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(folder ${src} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
    string(REPLACE "/" "_" program "${rel}")
    if(KT_NAME AND folder STREQUAL dir)
      string(REGEX REPLACE "_test$" "" program "${KT_NAME}")
    endif()
    if(folder STREQUAL dir)
      set(groups ${KT_GROUPS})
      while(groups)
        list(POP_FRONT groups group_program group_regex)
        if(base MATCHES "${group_regex}")
          string(REGEX REPLACE "_test$" "" program "${group_program}")
          break()
        endif()
      endwhile()
    endif()
    file(STRINGS ${src} own_main REGEX "^[ \t]*int[ \t]+main[ \t]*\\(")
    if(base IN_LIST KORVANE_OWN_TEST_PROGRAMS OR own_main)
      set(program ${base})
    elseif(base MATCHES "_st_test$")
      set(program ${program}_st_test)
    else()
      set(program ${program}_test)
    endif()
    list(APPEND programs ${program})
    list(APPEND sources_${program} ${src})
    file(STRINGS ${src} first_directive REGEX "^[ \t]*#[ \t]*(define|include)" LIMIT_COUNT 1)
    if(first_directive MATCHES "^[ \t]*#[ \t]*define")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    korvane_crash_files_first(sources_${program})
    if(KT_UNITY AND KORVANE_UNITY_TESTS)
      korvane_unity_batches(${program} sources_${program})
    endif()
    add_executable(${program} ${sources_${program}})
    if(program MATCHES "_st_test$")
      target_link_libraries(${program} PRIVATE ${KT_ST_LIBS})
    else()
      target_link_libraries(${program} PRIVATE ${KT_LIBS})
    endif()
    target_link_libraries(${program} PRIVATE testsupport GTest::gtest GTest::gtest_main
                          GTest::gmock Threads::Threads)
    # Every test program checks its lock order (testsupport/lock_order_checked.cpp).
    target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/testsupport/lock_order_checked.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/testsupport/lock_order_checked.cpp
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    # Test programs are most of the compile time, and almost all of it is
    # optimising and describing the code the test macros expand to. The code
    # under test keeps the tree's flags (it lives in the libraries); a test's
    # own code builds unoptimised with line tables, which is what a failing
    # test's report and a sanitizer's stack need.
    target_compile_options(${program} PRIVATE -O0 -g1)
    # Where the program lies in the build tree, relative to its root: the
    # tests find the tools and modules they run from it
    # (testsupport/build_tree.h), with no absolute path in the compile line.
    file(RELATIVE_PATH program_dir ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    target_compile_definitions(${program} PRIVATE KORVANE_TEST_PROGRAM_DIR="${program_dir}")
    # UndefinedBehaviorSanitizer's checks are for the code under test;
    # instrumenting what the test macros expand to made a test batch compile
    # 60% longer, for checks of the tests' own arithmetic. AddressSanitizer
    # stays on: a library overrunning a test's stack buffer is caught only
    # if the test's frames carry redzones.
    if(KORVANE_SANITIZE MATCHES "undefined")
      target_compile_options(${program} PRIVATE -fno-sanitize=undefined)
    endif()
    if(KT_UNITY AND KORVANE_UNITY_TESTS)
      # GCC takes an included .cpp for a header and warns where a test
      # derives from a fixture of its anonymous namespace; each file is
      # still compiled in one translation unit only, so no type is shared.
      target_compile_options(${program} PRIVATE
                             $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    if(KT_DEFINES)
      target_compile_definitions(${program} PRIVATE ${KT_DEFINES})
    endif()
    if(KT_DEPENDS)
      add_dependencies(${program} ${KT_DEPENDS})
    endif()
    # The label names the program, so a sanitizer run can pick programs
    # (ctest -L) in a tree where only those were built. Parameterised cases
    # are named by their index: their values (library paths among them) made
    # ctest lines of hundreds of characters.
    #
    # glibc.malloc.hugetlb=1: the end-to-end cases fill and free buffers of
    # tens of MiB over and over (streams, files read back, the simulator's
    # engine), each a fresh mapping that faulted in a 4 KiB page at a time:
    # the 64 MiB table took a million page faults and half its CPU time in
    # them. With it, glibc's malloc asks for transparent huge pages on its
    # large mappings (on a kernel whose THP setting is "madvise", Debian's),
    # and the table took a third of the CPU time. Only the normal tree's
    # malloc is glibc's; the sanitizers bring their own. Appended, so a
    # caller's own tunables stay.
    set(korvane_test_env_mod "GLIBC_TUNABLES=path_list_append:glibc.malloc.hugetlb=1")
    if(KORVANE_TEST_PER_CASE)
      gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                           PROPERTIES TIMEOUT 300 LABELS ${program}
                           ENVIRONMENT "${korvane_test_env}"
                           ENVIRONMENT_MODIFICATION ${korvane_test_env_mod})
    else()
      korvane_test_cost(${program} cost)
      korvane_test_kind(kind)
      set(shards ${KORVANE_TEST_SHARDS})
      if(cost LESS KORVANE_TEST_SHARD_FLOOR
         OR program IN_LIST KORVANE_TEST_ONE_PROCESS
         OR "${kind}:${program}" IN_LIST KORVANE_TEST_ONE_PROCESS)
        set(shards 1)
      endif()
      math(EXPR last "${shards} - 1")
      foreach(shard RANGE 0 ${last})
        add_test(NAME ${program}/${shard} COMMAND ${program})
        # A skipped case shows in the shard's output; the shard passes.
        # LIBC_FATAL_STDERR_: the C library writes its fatal messages (heap
        # corruption, a failed internal check) to the terminal unless told
        # otherwise, so a program a case starts that died of one left only
        # its status in the log; with it they reach the shard's output.
        set_tests_properties(${program}/${shard} PROPERTIES
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard};${korvane_test_env}"
                             ENVIRONMENT_MODIFICATION ${korvane_test_env_mod}
                             TIMEOUT 1800 LABELS ${program} COST ${cost})
      endforeach()
    endif()
  endforeach()
endfunction()

# korvane_preload_tirpc(<target>): a program that loads the plug-in with
# dlopen links libtirpc itself in sanitizer builds. The sanitizer runtime
# intercepts xdrmem_create and looks up the real function when the program
# starts; libtirpc arriving later with the plug-in is not seen, and the first
# XDR call jumps through a null pointer.
function(korvane_preload_tirpc target)
  if(KORVANE_SANITIZE)
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed PkgConfig::TIRPC
                          -Wl,--pop-state)
  endif()
endfunction()

# korvane_built(<out-var> <target>): a compile definition's value naming
# the target's file relative to the build tree's root, for NAME_REL
# definitions that tests turn into paths (testsupport/build_tree.h). An
# absolute path there made every clone's test units miss ccache.
function(korvane_built out target)
  set(${out} "\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${PROJECT_BINARY_DIR}>\"" PARENT_SCOPE)
endfunction()
