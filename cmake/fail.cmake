# A test that fails with the text it is given: cmake -DZORVIK_FAILURE=TEXT -P fail.cmake
message(FATAL_ERROR "${ZORVIK_FAILURE}")
