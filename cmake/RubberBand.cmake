# Rubber Band for the stretch, as the target `quarn_rubberband`.
#
# Debian's package is built on Rubber Band's own FFT; the same version built here on FFTW renders
# the same audio (rounding aside) about a quarter faster on one core, and a key or tempo change is
# mostly stretch. The source is Debian's own tarball of the packaged version, checked against its
# SHA-256 before anything in it is compiled, and kept in the build folder. Where it cannot be had
# (no network, a changed file) or QUARN_RUBBERBAND_FFTW is off, the package's library is used, and
# configuring says so.
option(QUARN_RUBBERBAND_FFTW "Build Rubber Band on FFTW from its checked source" ON)
set(QUARN_RUBBERBAND_URL
  "https://deb.debian.org/debian/pool/main/r/rubberband/rubberband_3.1.2+dfsg0.orig.tar.xz"
  CACHE STRING "Where the Rubber Band source tarball is fetched from")
set(quarn_rubberband_sha256 f944841dad344ba54d4a7c6732a9c76ef396b01a5a52b788014d0dc2c388ec1e)

function(quarn_rubberband_source out)
  set(root ${CMAKE_BINARY_DIR}/_deps/rubberband-3.1.2)
  set(${out} "" PARENT_SCOPE)
  if(EXISTS ${root}/single/RubberBandSingle.cpp)
    set(${out} ${root} PARENT_SCOPE)
    return()
  endif()
  set(tarball ${CMAKE_BINARY_DIR}/_deps/rubberband-3.1.2.tar.xz)
  file(DOWNLOAD ${QUARN_RUBBERBAND_URL} ${tarball} STATUS status TIMEOUT 120
    INACTIVITY_TIMEOUT 30)
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    list(GET status 1 why)
    message(WARNING "Rubber Band's source could not be fetched (${why}): "
      "the stretch uses the system's library")
    file(REMOVE ${tarball})
    return()
  endif()
  file(SHA256 ${tarball} got)
  if(NOT got STREQUAL quarn_rubberband_sha256)
    message(WARNING "Rubber Band's source tarball has SHA-256 ${got}, not "
      "${quarn_rubberband_sha256}: not used, the stretch uses the system's library")
    file(REMOVE ${tarball})
    return()
  endif()
  # Unpacked beside and renamed into place, so that a cut-off unpack is never taken for a source.
  set(unpack ${CMAKE_BINARY_DIR}/_deps/rubberband-unpack)
  file(REMOVE_RECURSE ${unpack})
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpack})
  file(GLOB unpacked LIST_DIRECTORIES true ${unpack}/rubberband-*)
  if(NOT unpacked OR NOT EXISTS ${unpacked}/single/RubberBandSingle.cpp)
    message(WARNING "Rubber Band's source tarball holds no single-file build: "
      "the stretch uses the system's library")
    return()
  endif()
  file(RENAME ${unpacked} ${root})
  file(REMOVE_RECURSE ${unpack})
  file(REMOVE ${tarball})
  set(${out} ${root} PARENT_SCOPE)
endfunction()

set(quarn_rubberband_root "")
if(QUARN_RUBBERBAND_FFTW)
  pkg_check_modules(QUARN_FFTW3 IMPORTED_TARGET fftw3)
  if(QUARN_FFTW3_FOUND)
    quarn_rubberband_source(quarn_rubberband_root)
  else()
    message(WARNING "FFTW (fftw3) not found: the stretch uses the system's Rubber Band")
  endif()
endif()

if(quarn_rubberband_root)
  # The whole library as one unit, defined as its own release build on Linux defines it with FFTW:
  # its resampler, pthreads (only its locks are used, the stretchers run on the caller's threads;
  # they keep its own plans apart when the pieces of a change start side by side, and the analysis,
  # which plans too, makes FFTW's planner thread-safe for the whole process as it loads), no timing
  # code or thread checks, no assertions.
  add_library(quarn_rubberband STATIC ${quarn_rubberband_root}/single/RubberBandSingle.cpp)
  # A dependency, compiled as one: none of the project's warnings or sanitizers (a sanitizer
  # build treats it as it does the system's libraries), the package's optimisation.
  set_target_properties(quarn_rubberband PROPERTIES COMPILE_OPTIONS ""
    POSITION_INDEPENDENT_CODE ON CXX_STANDARD 17 CXX_EXTENSIONS OFF UNITY_BUILD OFF)
  target_compile_options(quarn_rubberband PRIVATE -O2 -w)
  target_compile_definitions(quarn_rubberband PRIVATE ALREADY_CONFIGURED HAVE_FFTW3
    FFTW_DOUBLE_ONLY USE_BQRESAMPLER USE_PTHREADS HAVE_POSIX_MEMALIGN NO_THREAD_CHECKS NO_TIMING
    NDEBUG)
  target_include_directories(quarn_rubberband SYSTEM PUBLIC ${quarn_rubberband_root})
  target_link_libraries(quarn_rubberband PRIVATE PkgConfig::QUARN_FFTW3 Threads::Threads)
  message(STATUS "Rubber Band: built on FFTW from ${quarn_rubberband_root}")
else()
  pkg_check_modules(QUARN_SYSTEM_RUBBERBAND REQUIRED IMPORTED_TARGET rubberband)
  add_library(quarn_rubberband INTERFACE)
  target_link_libraries(quarn_rubberband INTERFACE PkgConfig::QUARN_SYSTEM_RUBBERBAND)
endif()
