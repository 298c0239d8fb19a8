# velastro_fuzz(NAME SOURCES... LIBS...) builds one libFuzzer target. The
# fuzz preset instruments all code for coverage (-fsanitize=fuzzer-no-link);
# the target adds libFuzzer's main. Every target is a dependency of
# `fuzzers`, which the fuzz stage of scripts/test builds; each has its seed
# corpus in tests/fuzz/NAME_corpus.
add_custom_target(fuzzers)

function(velastro_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/agent)
  target_link_libraries(${name} PRIVATE ${F_LIBS} velastro_warnings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(fuzzers ${name})
endfunction()
