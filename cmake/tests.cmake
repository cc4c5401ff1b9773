# Whether the test suite can be built. A plain ctest that finds no test
# passes, so wherever the suite cannot run there is one test that fails and
# says why: the suite was not asked for, or the Debian packages it needs are
# missing (the programs are built all the same). Included before the programs,
# so that the missing packages are named before any other configure message.
enable_testing()
set(ZORVIK_TESTS_BUILT OFF)
if(NOT ZORVIK_BUILD_TESTS)
  set(zorvik_tests_absent "The tests are not built: configure with -DZORVIK_BUILD_TESTS=ON")
else()
  find_package(GTest QUIET)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  set(zorvik_missing_packages)
  if(NOT GTest_FOUND)
    list(APPEND zorvik_missing_packages libgtest-dev)
  endif()
  if(NOT OpenSSL_FOUND)
    list(APPEND zorvik_missing_packages libssl-dev)
  endif()
  if(zorvik_missing_packages)
    list(JOIN zorvik_missing_packages " " zorvik_missing_packages)
    string(CONCAT zorvik_tests_absent "The tests need the Debian packages ${zorvik_missing_packages}: "
      "sudo apt-get install ${zorvik_missing_packages} (or run .ci/setup), then configure again")
    message(WARNING "${zorvik_tests_absent}. The programs are built without them.")
  else()
    set(ZORVIK_TESTS_BUILT ON)
  endif()
endif()
if(DEFINED zorvik_tests_absent)
  add_test(NAME tests.absent
    COMMAND ${CMAKE_COMMAND} "-DZORVIK_FAILURE=${zorvik_tests_absent}" -P ${PROJECT_SOURCE_DIR}/cmake/fail.cmake)
endif()
