# The Windows build's settings, included by the top-level CMakeLists.txt on WIN32 before the
# folders: same libraries and programs as on Linux, from the same folders; each folder's
# -win32.cpp files take the place of its -posix.cpp ones (wexa_module).

# Windows 7 interfaces and later (condition variables, 64-bit tick counts, CNG).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

# CLI11 and nlohmann-json are header-only: Debian's copies serve the cross compiler too. Only
# those two folders are put on the path, never all of /usr/include (the target has its own).
set(_hdr ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_hdr})
foreach(_lib CLI nlohmann)
  if(EXISTS /usr/include/${_lib} AND NOT EXISTS ${_hdr}/${_lib})
    file(CREATE_LINK /usr/include/${_lib} ${_hdr}/${_lib} SYMBOLIC)
  endif()
endforeach()
target_include_directories(wexa_options SYSTEM INTERFACE ${_hdr})
