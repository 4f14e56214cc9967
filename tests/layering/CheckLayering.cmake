# cmake -DBUILD_DIR=... -DCONFIG=... -DALLOWED_TARGET=... -DFORBIDDEN_TARGET=...
#       -DFORBIDDEN_HEADER=... -P CheckLayering.cmake
# Passes when ALLOWED_TARGET builds and FORBIDDEN_TARGET fails because FORBIDDEN_HEADER is not
# on its include path. Any other failure of the forbidden file (a typo, a broken header) would
# prove nothing about the layering, so it fails the check too.

function(build target)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --config ${CONFIG}
                          --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

build(${ALLOWED_TARGET})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${ALLOWED_TARGET} must compile but does not:\n${out}")
endif()

build(${FORBIDDEN_TARGET})
if(status EQUAL 0)
  message(FATAL_ERROR "${FORBIDDEN_TARGET} includes ${FORBIDDEN_HEADER} and must not compile, "
                      "but it does: the include path lets a layer see what it must not")
endif()
string(REPLACE "." "\\." header_pattern "${FORBIDDEN_HEADER}")
# GCC: "fatal error: a/b.h: No such file or directory"; Clang: "'a/b.h' file not found".
if(NOT out MATCHES "${header_pattern}'?:? (No such file or directory|file not found)")
  message(FATAL_ERROR "${FORBIDDEN_TARGET} fails, but not for want of ${FORBIDDEN_HEADER}:\n${out}")
endif()
message(STATUS "${FORBIDDEN_HEADER} is out of reach, as it must be")
