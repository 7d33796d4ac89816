# Compile options shared by every target of the project.

if(TESSIMOR_SANITIZE)
  set(_sanitize_flags -fsanitize=${TESSIMOR_SANITIZE} -fno-omit-frame-pointer)
  if(TESSIMOR_SANITIZE MATCHES "undefined")
    list(APPEND _sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_sanitize_flags})
  if(TESSIMOR_SANITIZE MATCHES "address")
    # Under AddressSanitizer Eigen stops trusting malloc's alignment and frees through its own
    # aligned allocator, while the prebuilt Pinocchio library allocated with plain malloc: blocks
    # it creates and our inline code frees would be freed the wrong way. Both sides must agree.
    add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
  endif()
  add_link_options(${_sanitize_flags})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang links its static sanitizer runtime into executables only, which would leave the shared
    # library's checks unresolved when it is linked; its shared runtime serves both, as GCC's does.
    # It lives outside the loader's search path.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE _sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    add_link_options(-shared-libsan -Wl,-rpath,${_sanitizer_runtime_dir})
  endif()
endif()

# Strict warnings for the project's own code; third-party headers come in as SYSTEM includes.
function(tessimor_strict_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Werror>)
endfunction()
