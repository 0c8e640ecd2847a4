# SPDX-License-Identifier: Apache-2.0
# CPack pre-build script: as Debian's dh_strip does, every ELF file in the staging
# folder loses its .comment section (the compilers' version strings), which the
# -dbgsym split (objcopy --strip-unneeded) keeps.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "no staging folder in CPACK_TEMPORARY_DIRECTORY")
endif()
file(GLOB_RECURSE korvane_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS korvane_staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND objcopy --remove-section=.comment "${file}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy --remove-section=.comment ${file} failed")
    endif()
  endif()
endforeach()
