# Shared build settings and helpers for corvane's modules.

macro(corvane_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  # The library locations found for the other kind of linking are forgotten when the option
  # changes in an existing build tree.
  if(DEFINED CACHE{CORVANE_STATIC_DEPS_FOUND}
     AND NOT CORVANE_STATIC_DEPS_FOUND STREQUAL "${CORVANE_STATIC_DEPS}")
    foreach(found OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY pkgcfg_lib__OPENSSL_crypto
                  pkgcfg_lib__OPENSSL_ssl pkgcfg_lib_RE2_re2 pkgcfg_lib_UTF8PROC_utf8proc)
      unset(${found} CACHE)
    endforeach()
  endif()
  set(CORVANE_STATIC_DEPS_FOUND "${CORVANE_STATIC_DEPS}" CACHE INTERNAL "")
  if(CORVANE_STATIC_DEPS)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(Boost_USE_STATIC_LIBS ON)
    set(corvane_library_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
    set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_STATIC_LIBRARY_SUFFIX})
  endif()
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  if(CORVANE_STATIC_DEPS)
    set(CMAKE_FIND_LIBRARY_SUFFIXES ${corvane_library_suffixes})
  endif()
  if(CORVANE_TESTS)
    find_package(GTest REQUIRED)
  endif()

  add_library(corvane_options INTERFACE)
  target_compile_options(corvane_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
  target_compile_definitions(corvane_options INTERFACE
    CORVANE_VERSION="${PROJECT_VERSION}" BOOST_ASIO_NO_DEPRECATED)
  if(CORVANE_SANITIZE)
    target_compile_options(corvane_options INTERFACE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
  endif()
  if(CORVANE_TSAN)
    target_compile_options(corvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(corvane_options INTERFACE -fsanitize=thread)
  endif()
endmacro()

# corvane_module(NAME SOURCES... [DEPS targets...])
# Defines the static library corvane_<NAME> whose headers are included as "<NAME>/x.h".
function(corvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC corvane_options ${ARG_DEPS})
endfunction()

# corvane_test(NAME SOURCES... [DEPS targets...])
# One GoogleTest binary per module, registered with CTest under the module's label.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE corvane_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES LABELS ${name}
    ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
