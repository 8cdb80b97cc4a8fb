# tarvex_add_gzip(<target> <file>): <file>.gz beside <file>, compressed the way
# Debian wants it (best compression, no name or time stamp inside), built with
# the default target.
function(tarvex_add_gzip target file)
    get_filename_component(name "${file}" NAME)
    set(staged "${CMAKE_CURRENT_BINARY_DIR}/gzip/${name}")
    add_custom_command(OUTPUT "${staged}.gz"
        COMMAND ${CMAKE_COMMAND} -E copy "${file}" "${staged}"
        COMMAND gzip -9nf "${staged}"
        DEPENDS "${file}"
        COMMENT "Compressing ${name}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${staged}.gz")
    set(${target}_FILE "${staged}.gz" PARENT_SCOPE)
endfunction()
