# Runs tarvex_check_ping_settings in a child cmake for every row below and
# compares accepted/refused with the expectation.
# Row: expectation|counter host|site id|tool host
set(cases
    "ok|counter.example.com|10000001|tarvex.example.com"
    "ok|127.0.0.1:8080|00000000|localhost"
    "ok|a-b.c9.example.org:65535|99999999|x.y:1"
    "bad|counter.example.com|1000000|tarvex.example.com"
    "bad|counter.example.com|100000011|tarvex.example.com"
    "bad|counter.example.com|1000000a|tarvex.example.com"
    "bad|counter.example.com/x|10000001|tarvex.example.com"
    "bad|counter.example.com|10000001|tarvex.example.com/path"
    "bad|user@counter.example.com|10000001|tarvex.example.com"
    "bad|counter.example.com?a=b|10000001|tarvex.example.com"
    "bad|-counter.example.com|10000001|tarvex.example.com"
    "bad|counter..example.com|10000001|tarvex.example.com"
    "bad|counter.example.com:0|10000001|tarvex.example.com"
    "bad|counter.example.com:65536|10000001|tarvex.example.com"
    "bad|counter.example.com:|10000001|tarvex.example.com"
    "bad||10000001|tarvex.example.com"
    "bad|counter.example.com|10000001|"
    "bad|http://counter.example.com|10000001|tarvex.example.com"
)

file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)
set(index 0)
foreach(row IN LISTS cases)
    # An empty field would vanish from the list, so split by position.
    string(FIND "${row}" "|" p1)
    string(SUBSTRING "${row}" 0 ${p1} expect)
    math(EXPR s1 "${p1} + 1")
    string(SUBSTRING "${row}" ${s1} -1 rest)
    string(FIND "${rest}" "|" p2)
    string(SUBSTRING "${rest}" 0 ${p2} counter)
    math(EXPR s2 "${p2} + 1")
    string(SUBSTRING "${rest}" ${s2} -1 rest)
    string(FIND "${rest}" "|" p3)
    string(SUBSTRING "${rest}" 0 ${p3} site)
    math(EXPR s3 "${p3} + 1")
    string(SUBSTRING "${rest}" ${s3} -1 tool)

    set(script "${WORK_DIR}/case${index}.cmake")
    file(WRITE "${script}" "include([[${SETTINGS_MODULE}]])\n"
                           "tarvex_check_ping_settings([[${counter}]] [[${site}]] [[${tool}]])\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET
                    TIMEOUT 30)
    if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
        message("FAIL: refused good settings: ${row}")
        math(EXPR failures "${failures} + 1")
    elseif(expect STREQUAL "bad" AND rc EQUAL 0)
        message("FAIL: accepted bad settings: ${row}")
        math(EXPR failures "${failures} + 1")
    endif()
    math(EXPR index "${index} + 1")
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} of ${index} settings cases wrong")
endif()
message("all ${index} settings cases as expected")
