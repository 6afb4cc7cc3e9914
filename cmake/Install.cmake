# What `cmake --install` puts in place: the static library, the public
# headers under include/sbk/<layer>/, the tools sbkfit and sbklabel, a CMake
# package (find_package(sbk) gives the target sbk::sbk) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS sbk EXPORT sbkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS sbkfit sbklabel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET sbk_command)
  install(TARGETS sbk_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The headers a caller includes; the inner-loop headers of the matrix layer
# and the trainer's kernel design stay private to the library's sources.
foreach(layer base matrix data learn plot readers model sequential em estimator)
  install(DIRECTORY src/${layer}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sbk/${layer}
    FILES_MATCHING PATTERN "*.h"
    PATTERN "MatrixKernels.h" EXCLUDE
    PATTERN "ElementLoops.h" EXCLUDE
    PATTERN "Elimination.h" EXCLUDE
    PATTERN "KernelDesign.h" EXCLUDE
    PATTERN "TextFormat.h" EXCLUDE
    PATTERN "ReaderSupport.h" EXCLUDE
    PATTERN "Fitting.h" EXCLUDE
    PATTERN "Random.h" EXCLUDE)
endforeach()

install(FILES ${SBK_CONFIG_INCLUDE_DIR}/sbk/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sbk)

set(SBK_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sbk)
install(EXPORT sbkTargets NAMESPACE sbk:: DESTINATION ${SBK_CONFIG_DIR})
configure_package_config_file(cmake/sbkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sbkConfig.cmake INSTALL_DESTINATION ${SBK_CONFIG_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sbkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sbkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/sbkConfigVersion.cmake DESTINATION ${SBK_CONFIG_DIR})

# The pkg-config file finds its prefix from its own place, so that it holds
# wherever the tree is installed (cmake --install --prefix).
file(RELATIVE_PATH SBK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" SBK_PC_TO_PREFIX "${SBK_PC_TO_PREFIX}")
configure_file(cmake/sbk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sbk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sbk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
