# Included by the top CMakeLists.txt before any target: the hardening both
# families build their packages with, the project's own default for every
# optimised build (Release, RelWithDebInfo, MinSizeRel). A packager's own
# flags (dpkg-buildflags, the EL family's %{build_cxxflags} and
# %{build_ldflags}) come in CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS; where
# they choose a level of their own (fortify 3, another stack protector),
# theirs stands and the project's default of that kind is left out.
# KVMD_HARDENING=OFF leaves them out (the sanitizer builds: their run-time
# replaces the checked functions fortify calls).
option(KVMD_HARDENING "Build with the distributions' hardening flags" ON)
if(KVMD_HARDENING AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  # kvmd_harden(PATTERN FLAG...): the flags, unless a packager's flag of
  # their kind (PATTERN) is given.
  function(kvmd_harden pattern)
    string(FIND "${CMAKE_CXX_FLAGS}" "${pattern}" given)
    if(given EQUAL -1)
      add_compile_options(${ARGN})
    endif()
  endfunction()
  kvmd_harden(_FORTIFY_SOURCE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  kvmd_harden(-fstack-protector -fstack-protector-strong)
  kvmd_harden(-fstack-clash-protection -fstack-clash-protection)
  kvmd_harden(-fcf-protection -fcf-protection)
  # Position-independent programs, and the whole relocation table read-only
  # after every symbol is bound at start (full RELRO, BIND_NOW).
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_link_options(-Wl,-z,relro,-z,now)
endif()
# Optimised builds in two folders give the same bytes: no folder's path in
# the programs (their debugging sections, and so their build ids).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endif()
