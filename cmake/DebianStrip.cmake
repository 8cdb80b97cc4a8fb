# Run by CPack on the files staged for the Debian package, before it packs
# them (CPACK_PRE_BUILD_SCRIPTS): strips every ELF file as Debian's dh_strip
# does, with the sections that only name the compiler.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    set(options --remove-section=.comment --remove-section=.note)
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
        # A shared object keeps the symbols it exports.
        list(APPEND options --strip-unneeded)
    endif()
    execute_process(COMMAND "${CPACK_TARVEX_STRIP}" ${options} "${file}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${CPACK_TARVEX_STRIP} ${options} ${file} failed")
    endif()
endforeach()
