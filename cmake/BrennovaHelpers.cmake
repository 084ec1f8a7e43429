# brennova_add_test(<Name> [SOURCES extra.cpp...] [LIBS lib...] [LABELS unit|e2e|gui...]
#                   [ENVIRONMENT VAR=value...] [TIMEOUT seconds] [KEYRING] [GUI])
#
# Builds test/test<name>.cpp (lower case) into the executable test<name> and
# registers it with CTest under the label(s) given (default: unit). Every
# test runs with its own temporary HOME and XDG folders, so no test reads or
# writes the real user's configuration, keychain or logs. With KEYRING the
# test runs in a D-Bus session of its own with a fresh unlocked keyring. With
# GUI it runs under an X server of its own (Xvfb, QT_QPA_PLATFORM=xcb) and
# carries the label gui.
function(brennova_add_test name)
    cmake_parse_arguments(ARG "KEYRING;GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    string(TOLOWER "test${name}" target)
    add_executable(${target} "${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp" ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE Qt5::Test ${ARG_LIBS})
    target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/test/common")
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(wrapper)
    if(ARG_KEYRING)
        list(APPEND wrapper bash "${CMAKE_SOURCE_DIR}/test/common/with-keyring.sh")
    endif()
    if(ARG_GUI)
        list(APPEND wrapper bash "${CMAKE_SOURCE_DIR}/test/common/with-xvfb.sh")
        list(APPEND ARG_LABELS gui)
    endif()
    set(home "${CMAKE_CURRENT_BINARY_DIR}/home/${target}")
    set_property(GLOBAL PROPERTY BRENNOVA_TEST_NAME_${target} ${name})
    set_property(GLOBAL PROPERTY BRENNOVA_TEST_WRAPPER_${target} ${wrapper})
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -E env
            "HOME=${home}"
            "XDG_CONFIG_HOME=${home}/.config"
            "XDG_DATA_HOME=${home}/.local/share"
            "XDG_CACHE_HOME=${home}/.cache"
            "QT_QPA_PLATFORM=offscreen"
            ${ARG_ENVIRONMENT}
            ${wrapper} $<TARGET_FILE:${target}>)
    # Each run starts from an empty home.
    add_test(NAME ${name}_home_reset COMMAND ${CMAKE_COMMAND} -E rm -rf "${home}")
    set_tests_properties(${name}_home_reset PROPERTIES FIXTURES_SETUP ${name}_home LABELS "${ARG_LABELS}")
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABELS}"
        TIMEOUT ${ARG_TIMEOUT}
        FIXTURES_REQUIRED ${name}_home)
endfunction()

# brennova_add_test_run(<Name> <Base> [SLOTS slot...] [LABELS ...] [ENVIRONMENT VAR=value...] [TIMEOUT seconds])
#
# Runs the executable of brennova_add_test(<Base>) once more as the test
# <Name>: with private HOME and XDG folders of its own (CTest may run it at
# the same time as <Base>, and the two must not share a keyring, settings or
# an X display's files), with the extra environment given, and only the
# test functions named in SLOTS (all when none). For settings a library
# reads once per process. A run of a GUI test carries the label gui too.
function(brennova_add_test_run name base)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SLOTS;LABELS;ENVIRONMENT" ${ARGN})
    string(TOLOWER "test${base}" target)
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    get_property(wrapper GLOBAL PROPERTY BRENNOVA_TEST_WRAPPER_${target})
    # A run of a GUI test runs under Xvfb as its base does, and is labelled so.
    if(wrapper MATCHES "with-xvfb")
        list(APPEND ARG_LABELS gui)
        list(REMOVE_DUPLICATES ARG_LABELS)
    endif()
    string(TOLOWER "test${name}" run)
    set(home "${CMAKE_CURRENT_BINARY_DIR}/home/${run}")
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -E env
            "HOME=${home}"
            "XDG_CONFIG_HOME=${home}/.config"
            "XDG_DATA_HOME=${home}/.local/share"
            "XDG_CACHE_HOME=${home}/.cache"
            "QT_QPA_PLATFORM=offscreen"
            ${ARG_ENVIRONMENT}
            ${wrapper} $<TARGET_FILE:${target}> ${ARG_SLOTS})
    add_test(NAME ${name}_home_reset COMMAND ${CMAKE_COMMAND} -E rm -rf "${home}")
    set_tests_properties(${name}_home_reset PROPERTIES FIXTURES_SETUP ${name}_home LABELS "${ARG_LABELS}")
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABELS}"
        TIMEOUT ${ARG_TIMEOUT}
        FIXTURES_REQUIRED ${name}_home)
endfunction()
