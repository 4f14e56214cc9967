# The layering is enforced by the include path, not by convention: every module exposes an
# include root of its own that holds only the module's folder, and a module sees the roots of
# the modules it links (its DEPS) and nothing else. So a platform module cannot include a
# server header, the daemon (server/starter) cannot include the indexer (server/indexer) nor
# the reverse, and foundation includes neither: such an #include does not compile.
#
# The root is a folder in the build tree with one symbolic link named like the module's folder
# (build/include/ks_xml/xml -> platform/xml), so that users keep writing
# #include "xml/XMLHelper.h" or #include "foundation/CPipe.h". A link, not a copy: the sources
# stay the only copy of each header, and an edited header needs no configure step.

# ks_include_root(TARGET DIR): gives TARGET (and, through PUBLIC or INTERFACE, everything that
# links it) the include root that holds DIR alone.
function(ks_include_root target dir)
  get_filename_component(leaf ${dir} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${leaf} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# ks_module(NAME DIR DEPS...): a library of every .cpp in DIR (header-only folders give an
# interface library) that sees its own folder and those of DEPS.
function(ks_module name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  ks_include_root(${name} ${dir})
endfunction()

# ks_test(NAME DIR DEPS...): one GoogleTest executable of every .cpp in DIR.
function(ks_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
