# zk_fuzz_test(target dir): a ctest of a libFuzzer target (label fuzz), 30 s on a copy of
# the seeds in dir/seeds with the dictionary dir/dict and the flags in dir/options, if
# any, so that runs leave the source tree alone.
function(zk_fuzz_test target dir)
  set(_work ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  set(_options "")
  if(EXISTS ${dir}/options)
    file(READ ${dir}/options _options)
    string(STRIP "${_options}" _options)
  endif()
  add_test(NAME ${target}
           COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && cp \"$2\"/seeds/* \"$1\"/ && exec \"$0\" -max_total_time=30 -rss_limit_mb=2048 -dict=\"$2\"/dict ${_options} \"$1\""
                   $<TARGET_FILE:${target}> ${_work} ${dir})
  set_tests_properties(${target} PROPERTIES LABELS fuzz)
endfunction()

# zk_fuzz_cover(target): coverage and sanitizers in a static library that the fuzz targets
# reach (no stack-depth counter: that needs libFuzzer in every program); programs that
# link it get the sanitizer runtimes.
function(zk_fuzz_cover target)
  target_compile_options(${target} PRIVATE
    -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table
    -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} INTERFACE -fsanitize=address,undefined)
endfunction()
