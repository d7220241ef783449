# What a built kestrune-host carries besides its code, from one place: the
# version is the project's (project(... VERSION) in CMakeLists.txt), the
# commit is the source tree's. Both are written at every build into
# generated/kestrune_version.h (only rewritten when they change). The Windows
# exe gets its version, manifest and icon from src/platform/windows.rc; the
# Linux binary gets the version in its ELF section .kestrune_version
# (src/platform/version_posix.cpp). The Windows program, the one that is
# released, is built reproducibly: no time stamp and no build folder in it.
# Include before the first target; call kestrune_add_version on the program.

set(KESTRUNE_COMMIT "" CACHE STRING
    "Commit id written into the program; empty: asked of git at each build (tools/release.sh gives it, its source export has no .git)")
set(kestrune_version_header ${CMAKE_BINARY_DIR}/generated/kestrune_version.h)
add_custom_target(kestrune_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${kestrune_version_header}
          -DMAJOR=${PROJECT_VERSION_MAJOR} -DMINOR=${PROJECT_VERSION_MINOR} -DPATCH=${PROJECT_VERSION_PATCH}
          -DCOMMIT=${KESTRUNE_COMMIT} -P ${CMAKE_CURRENT_LIST_DIR}/version_header.cmake
  BYPRODUCTS ${kestrune_version_header}
  VERBATIM)

if(WIN32)
  # Build folders are named by what they are, not where they are: sources as
  # paths relative to the source tree, the build folder (Boost's headers come
  # through its boost-include link) as build/. The last map that matches wins.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

function(kestrune_add_version target)
  add_dependencies(${target} kestrune_version)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  if(WIN32)
    # windres through a command of our own: CMake's RC language would hand it
    # the C++ compile options.
    set(rc_dir ${CMAKE_SOURCE_DIR}/src/platform)
    set(rc_object ${CMAKE_BINARY_DIR}/generated/windows_rc.o)
    add_custom_command(OUTPUT ${rc_object}
      COMMAND ${CMAKE_RC_COMPILER} --codepage=65001 -I ${CMAKE_BINARY_DIR}/generated -I ${rc_dir}
              -i ${rc_dir}/windows.rc -o ${rc_object}
      DEPENDS ${rc_dir}/windows.rc ${rc_dir}/windows.manifest ${rc_dir}/icon.ico ${kestrune_version_header}
      COMMENT "Compiling the version, manifest and icon resources"
      VERBATIM)
    target_sources(${target} PRIVATE ${rc_object})
    # Released without symbols or the toolchain libraries' debug sections:
    # half the size, and nothing in them serves a player.
    target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  else()
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/version_posix.cpp)
  endif()
endfunction()
