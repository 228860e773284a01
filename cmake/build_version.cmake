# Writes app/build_version.h into the build tree at every build: the project's
# version and the commit the sources were built from ("unknown" outside a git
# checkout), rewritten only when either changed, so nothing rebuilds needlessly.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P build_version.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "+changes")
  endif()
endif()
set(text "// Generated at build time by cmake/build_version.cmake; do not edit.\n")
string(APPEND text "#pragma once\n")
string(APPEND text "inline constexpr const char* kProjectVersion = \"${VERSION}\";\n")
string(APPEND text "inline constexpr const char* kBuildCommit = \"${commit}\";\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
