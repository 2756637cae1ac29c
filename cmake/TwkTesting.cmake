include(GoogleTest)

# Registers the tests of an executable test by test. SERIAL is a gtest filter of tests that run at
# real time against a paced peer: they run alone (RUN_SERIAL), so other tests' load cannot slow them.
function(twk_discover_gtests target serial prefix)
    set(properties ${ARGN}
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
        ENVIRONMENT "TARNWICK_TIME_SCALE=0.05"
        TIMEOUT 120)
    set(filter "")
    if(serial)
        set(filter TEST_FILTER "-${serial}")
    endif()
    gtest_discover_tests(${target} ${filter} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}"
        PROPERTIES ${properties})
    if(serial)
        gtest_discover_tests(${target} TEST_FILTER "${serial}" TEST_LIST ${target}_SERIAL_TESTS
            DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}"
            PROPERTIES ${properties} RUN_SERIAL TRUE)
    endif()
endfunction()

# twk_add_gtest(<target> SOURCES ... LIBS ... [SERIAL filter]): one test executable with the shared
# test main, registered test by test with CTest.
function(twk_add_gtest target)
    cmake_parse_arguments(ARG "" "SERIAL" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    twk_target(${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    twk_discover_gtests(${target} "${ARG_SERIAL}" "")
endfunction()

# twk_add_ui_gtest(<target> KIND offscreen|gl|tray [DBUS] SOURCES ... LIBS ...): a UI test executable
# with the UI test main. offscreen tests register test by test (label ui); gl and tray run whole
# inside their wrapper's private Xvfb display (labels gl, tray).
function(twk_add_ui_gtest target)
    cmake_parse_arguments(ARG "DBUS" "KIND;SERIAL" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_KIND MATCHES "^(offscreen|gl|tray)$")
        message(FATAL_ERROR "twk_add_ui_gtest(${target}): KIND must be offscreen, gl or tray")
    endif()
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/ui/ui_test_main.cpp)
    twk_qt_target(${target})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/fixtures)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} twk_ui_test_support)
    file(RELATIVE_PATH _area ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${target} PRIVATE
        TWK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        TWK_TEST_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/test-artifacts"
        TWK_TEST_AREA="${_area}"
        TWK_UI_TEST_KIND_${ARG_KIND})
    if(ARG_DBUS)
        target_compile_definitions(${target} PRIVATE TWK_UI_TEST_DBUS)
    endif()
    if(ARG_KIND STREQUAL "offscreen")
        twk_discover_gtests(${target} "${ARG_SERIAL}" "${target}." LABELS ui)
    elseif(ARG_KIND STREQUAL "gl")
        add_test(NAME ${target} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/ui/run-gl.sh $<TARGET_FILE:${target}>)
        set_tests_properties(${target} PROPERTIES LABELS gl RESOURCE_LOCK xvfb
                             ENVIRONMENT "TARNWICK_TIME_SCALE=0.05" TIMEOUT 300)
    else()
        add_dependencies(${target} twk-fake-sni-watcher)
        add_test(NAME ${target} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/ui/run-tray.sh
                 $<TARGET_FILE:twk-fake-sni-watcher> $<TARGET_FILE:${target}>)
        set_tests_properties(${target} PROPERTIES LABELS tray RESOURCE_LOCK xvfb
                             ENVIRONMENT "TARNWICK_TIME_SCALE=0.05" TIMEOUT 300)
    endif()
endfunction()
