# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which gives
# std::thread and std::mutex their full form). Used by scripts/test-windows.sh:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLORA_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW tree only, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program stands alone: the compiler's runtime (libgcc, libstdc++ and the threads
# library) is linked in, so no MinGW DLL has to travel with the .exe.
#
# MinGW's GCC 12 defines std::type_info::operator== twice in C++23: inline in <typeinfo> (which
# an unoptimised build emits in every object that compares types, as make_shared does) and in
# the static libstdc++. The two are the same function, so the linker may keep the first; this
# project's own code is linked on Linux without that allowance, where a real clash would show.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Test programs run under Wine on the build machine (cmake/wine-run.sh says why not directly).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
