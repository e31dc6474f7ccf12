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

# korvane_tests(<dir> LIBS <libs...>): one gtest executable per *_test.cpp
# below dir, registered with ctest.
function(korvane_tests dir)
  cmake_parse_arguments(KT "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${KT_LIBS} testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
