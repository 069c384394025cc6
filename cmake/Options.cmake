# Project-wide compile settings, applied through the lv_options interface target.
add_library(lv_options INTERFACE)
# g++ 12 reports a false mismatched-new-delete on Asio coroutine frames.
target_compile_options(lv_options INTERFACE -Wall -Wextra -Wno-mismatched-new-delete)
if(LV_WERROR)
  target_compile_options(lv_options INTERFACE -Werror)
endif()
# Asio and Beast are compiled once (lib/src/runtime/asio_impl.cpp) instead of in every translation unit.
target_compile_definitions(lv_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  LV_RELAY_HOST="${LV_RELAY_HOST}")

if(LV_SANITIZE STREQUAL "address")
  target_compile_options(lv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(lv_options INTERFACE -fsanitize=address,undefined)
elseif(LV_SANITIZE STREQUAL "fuzzer")
  # Library code is instrumented for coverage; each fuzz target links the libFuzzer driver itself.
  target_compile_options(lv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(lv_options INTERFACE -fsanitize=address,undefined)
elseif(LV_SANITIZE STREQUAL "thread")
  target_compile_options(lv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(lv_options INTERFACE -fsanitize=thread)
endif()
