# Run by CPack after it has written the Debian package (CPACK_POST_BUILD_SCRIPTS).
#
# CPack sizes a symbolic link by the file it points to on the build machine, so the link to
# /usr/bin/node would add this machine's whole Node.js to the package's Installed-Size. This
# counts the way dpkg-gencontrol does (each file or link in whole KiB rounded up, each other
# entry one KiB) and rebuilds the package with dpkg-deb, which keeps everything else as it is.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/installed-size)
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${work} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${work} ${work}/*)
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${work}/${entry})
      file(READ_SYMLINK ${work}/${entry} target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY ${work}/${entry})
      math(EXPR kib "${kib} + 1")
      continue()
    else()
      file(SIZE ${work}/${entry} bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()

  file(READ ${work}/DEBIAN/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+" "\nInstalled-Size: ${kib}" control "${control}")
  file(WRITE ${work}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${work} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
endforeach()
