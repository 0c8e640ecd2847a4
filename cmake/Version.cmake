# SPDX-License-Identifier: Apache-2.0
# The version every program reports: the project version and, when the sources are a
# git checkout, the commit they are built from. Read at configure time; a new commit
# reconfigures. Without git (a source tarball) the commit is simply left out, or
# given as -DKORVANE_GIT_COMMIT=....
set(KORVANE_GIT_COMMIT "" CACHE STRING "Commit the build is from; empty: asked from git when configuring")
set(KORVANE_BUILD_COMMIT "${KORVANE_GIT_COMMIT}")
if(KORVANE_BUILD_COMMIT STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    RESULT_VARIABLE korvane_git_result
                    OUTPUT_VARIABLE korvane_git_commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(korvane_git_result EQUAL 0)
      set(KORVANE_BUILD_COMMIT "${korvane_git_commit}")
      # The reflog of HEAD changes with every commit and checkout.
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE korvane_git_reflog
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(korvane_git_reflog)
        cmake_path(ABSOLUTE_PATH korvane_git_reflog BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        if(EXISTS "${korvane_git_reflog}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${korvane_git_reflog}")
        endif()
      endif()
    endif()
  endif()
endif()

set(KORVANE_VERSION_TEXT "${PROJECT_VERSION}")
if(NOT KORVANE_BUILD_COMMIT STREQUAL "")
  string(APPEND KORVANE_VERSION_TEXT " (commit ${KORVANE_BUILD_COMMIT})")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/KorvaneVersion.h.in ${PROJECT_BINARY_DIR}/generated/KorvaneVersion.h @ONLY)
