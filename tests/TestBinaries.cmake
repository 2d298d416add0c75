# Lists the test executables that CTest runs one test at a time, one line
# each, as CTest starts them: the working directory, the environment
# (NAME=value entries) and the command up to the test filter (a wrapper
# and the executable), fields separated by tabs:
#   DIRECTORY <tab> ENVIRONMENT_COUNT <tab> NAME=value... <tab> COMMAND...
# Usage: cmake -DBUILD_DIR=build -P tests/TestBinaries.cmake
cmake_minimum_required(VERSION 3.19)
if(NOT BUILD_DIR)
    message(FATAL_ERROR "BUILD_DIR is not set")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --show-only=json-v1
    WORKING_DIRECTORY ${BUILD_DIR}
    OUTPUT_VARIABLE json RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "ctest could not list the tests of ${BUILD_DIR}")
endif()

set(seen "")
string(JSON count LENGTH "${json}" tests)
if(count EQUAL 0)
    return()
endif()
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    # Each look-up reads the whole text again: the test's own part is taken
    # out once.
    string(JSON test GET "${json}" tests ${i})
    # A test executable that is not built stands in the list as one test
    # without a command: the list would be short of it.
    string(JSON name GET "${test}" name)
    if(name MATCHES "^(.+)_NOT_BUILT$")
        message(FATAL_ERROR "${CMAKE_MATCH_1} is not built in ${BUILD_DIR}")
    endif()
    string(JSON arguments ERROR_VARIABLE missing LENGTH "${test}" command)
    if(missing OR arguments LESS 2)
        continue()
    endif()
    # The command of a discovered GoogleTest test: the executable (after a
    # wrapper, if any), then the test's filter.
    set(command "")
    set(filtered FALSE)
    math(EXPR lastArgument "${arguments} - 1")
    foreach(j RANGE ${lastArgument})
        string(JSON argument GET "${test}" command ${j})
        if(argument MATCHES "^--gtest_filter=")
            set(filtered TRUE)
            break()
        endif()
        list(APPEND command "${argument}")
    endforeach()
    if(NOT filtered)
        continue()
    endif()
    string(JOIN "\t" key ${command})
    if(key IN_LIST seen)
        continue()
    endif()
    list(APPEND seen "${key}")

    set(directory "${BUILD_DIR}")
    set(environment "")
    string(JSON properties ERROR_VARIABLE missing LENGTH "${test}" properties)
    if(NOT missing AND properties GREATER 0)
        math(EXPR lastProperty "${properties} - 1")
        foreach(j RANGE ${lastProperty})
            string(JSON name GET "${test}" properties ${j} name)
            if(name STREQUAL "WORKING_DIRECTORY")
                string(JSON directory GET "${test}" properties ${j} value)
            elseif(name STREQUAL "ENVIRONMENT")
                string(JSON values LENGTH "${test}" properties ${j} value)
                math(EXPR lastValue "${values} - 1")
                foreach(k RANGE ${lastValue})
                    string(JSON entry GET "${test}" properties ${j} value ${k})
                    list(APPEND environment "${entry}")
                endforeach()
            endif()
        endforeach()
    endif()
    list(LENGTH environment environmentCount)
    string(JOIN "\t" line "${directory}" ${environmentCount} ${environment} ${command})
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${line}")
endforeach()
