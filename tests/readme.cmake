# The README shows examples/estimator.cpp as it is: the example the tests
# build and run. Run by ctest (test "readme_example").
cmake_minimum_required(VERSION 3.18)
file(READ ${SBK_SOURCE_DIR}/README.md readme)
file(READ ${SBK_SOURCE_DIR}/examples/estimator.cpp example)
string(FIND "${readme}" "```cpp\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show examples/estimator.cpp as it is: copy the file into its C++ section")
endif()
