# Windows: the install rules that make a folder which runs as it is, and the
# zip a user downloads (cpack -G ZIP). The folder holds tarvex.exe beside the
# Qt libraries it uses, platforms/qwindows.dll and styles/. With MinGW the
# program links the compiler's run-time libraries as DLLs, the same ones the
# Qt libraries use, and they are shipped beside it: one copy of the C++
# run-time in the process. MSVC builds are deployed with windeployqt instead.

install(TARGETS tarvex RUNTIME DESTINATION .)

foreach(module Core Gui Widgets Network)
    install(FILES $<TARGET_FILE:Qt5::${module}> DESTINATION .)
endforeach()
install(FILES $<TARGET_FILE:Qt5::QWindowsIntegrationPlugin> DESTINATION platforms)
if(TARGET Qt5::QWindowsVistaStylePlugin)
    install(FILES $<TARGET_FILE:Qt5::QWindowsVistaStylePlugin> DESTINATION styles)
endif()
if(TARGET Qt5::WinExtras)
    install(FILES $<TARGET_FILE:Qt5::WinExtras> DESTINATION .)
endif()

if(MINGW)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(gcc_runtime libgcc_s_seh-1.dll)
    else()
        set(gcc_runtime libgcc_s_dw2-1.dll)
    endif()
    # The compiler's own copies first (they match what the program was linked
    # with), then the ones a Qt kit keeps beside its libraries.
    # Debian's libstdc++-6.dll carries 20 MB of debugging data: shipped
    # stripped of it, like the rest.
    get_target_property(qt_core_dll Qt5::Core IMPORTED_LOCATION_RELEASE)
    get_filename_component(qt_bin_dir "${qt_core_dll}" DIRECTORY)
    set(runtime_dir ${CMAKE_BINARY_DIR}/mingw-runtime)
    set(runtime_dlls)
    foreach(dll libstdc++-6.dll ${gcc_runtime} libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
            set(found ${qt_bin_dir}/${dll})
        endif()
        if(NOT EXISTS "${found}")
            message(FATAL_ERROR "The MinGW run-time library ${dll} is neither the compiler's nor beside Qt")
        endif()
        add_custom_command(OUTPUT ${runtime_dir}/${dll}
                           COMMAND ${CMAKE_COMMAND} -E make_directory ${runtime_dir}
                           COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${runtime_dir}/${dll} ${found}
                           DEPENDS ${found}
                           VERBATIM)
        list(APPEND runtime_dlls ${runtime_dir}/${dll})
    endforeach()
    add_custom_target(mingw_runtime ALL DEPENDS ${runtime_dlls})
    install(FILES ${runtime_dlls} DESTINATION .)
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(windows_bits win64)
else()
    set(windows_bits win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR Tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME tarvex-${PROJECT_VERSION}-${windows_bits})
# Unpacked, the zip gives one folder that runs as it is.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
