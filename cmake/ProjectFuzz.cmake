# add_fuzz_target(name SOURCES a.cpp ... LIBS lib ... [SEEDS dir]): one libFuzzer program in bin/,
# with testing/fuzz (FUZZ_CHECK) on its include path,
# built only when the project is configured with -DLORQUIN_FUZZ=ON and the C++ compiler is clang,
# and collected in the custom target fuzz_targets. SEEDS names the directory of hand-made inputs
# the run starts from; it is linked as fuzz/<name>/seeds in the build tree, beside the corpus
# fuzz/<name>/corpus that ./dev.sh fuzz grows.
option(LORQUIN_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(LORQUIN_FUZZ_ACTIVE OFF)
if(LORQUIN_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(LORQUIN_FUZZ_ACTIVE ON)
    # Every library a fuzz target links gets coverage for the fuzzer and the sanitizers' checks;
    # only the fuzz programs themselves link the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(fuzz_targets)
  else()
    message(WARNING "LORQUIN_FUZZ needs clang; ${CMAKE_CXX_COMPILER_ID} builds no fuzz targets")
  endif()
endif()

function(add_fuzz_target name)
  if(NOT LORQUIN_FUZZ_ACTIVE)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS} lorquin_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/fuzz)
  add_dependencies(fuzz_targets ${name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${name}/corpus)
  if(F_SEEDS)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS} ${CMAKE_BINARY_DIR}/fuzz/${name}/seeds
         SYMBOLIC)
  endif()
endfunction()
