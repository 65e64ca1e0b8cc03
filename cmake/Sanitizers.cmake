# TB_SANITIZE: a comma list for -fsanitize (the dev preset sets "address,undefined").
# TB_FUZZ_INSTRUMENT: libraries get coverage instrumentation for libFuzzer targets.
set(TB_SANITIZE "" CACHE STRING "Sanitizers for -fsanitize=")
if(TB_SANITIZE)
    add_compile_options(-fsanitize=${TB_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${TB_SANITIZE})
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
if(TB_BUILD_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()
