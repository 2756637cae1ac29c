# Warning, sanitizer and -Werror flags for the project's own targets.
# Third-party headers come in through imported targets as system includes, so these flags
# apply to our code only.

add_library(twk_options INTERFACE)
target_compile_options(twk_options INTERFACE -Wall -Wextra)
if(TWK_WERROR)
    target_compile_options(twk_options INTERFACE -Werror)
endif()

if(TWK_SANITIZE)
    list(JOIN TWK_SANITIZE "," _twk_san)
    set(_twk_san_flags -fsanitize=${_twk_san} -fno-omit-frame-pointer)
    if("undefined" IN_LIST TWK_SANITIZE)
        list(APPEND _twk_san_flags -fno-sanitize-recover=undefined)
    endif()
    # Applies to every target, third-party code built here included, so that the runtime
    # sees one consistent instrumentation. The fuzz build optimises further (-O2): there, speed
    # is what counts, not build time.
    set(TWK_SANITIZE_OPTIMIZATION "-O1" CACHE STRING "Optimisation level of sanitized builds")
    add_compile_options(${_twk_san_flags} ${TWK_SANITIZE_OPTIMIZATION})
    add_link_options(${_twk_san_flags})
endif()

# twk_target(<target>): applies the project's flags to one of its own targets.
function(twk_target target)
    target_link_libraries(${target} PRIVATE twk_options)
endfunction()
