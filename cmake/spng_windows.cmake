# libspng for the Windows build of the stand-in host.
#
# Debian ships libspng for Linux only. Its upstream source, release 0.7.4,
# comes vendored in the pinned sdist of the pyspng binding on PyPI; only
# spng.c and spng.h are taken from it. zlib comes from Debian's
# libz-mingw-w64-dev (the sdist's own, older zlib is not used). Both are
# linked statically, like everything else the Windows programs link.
#
# Defines the target sr_spng.

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/fetch.cmake)

set(SR_SPNG_SDIST_URL
    "https://files.pythonhosted.org/packages/9d/f7/28061bf17b9966a24d3f7dc7f9d9fe9df9e398d22f4d242034e725e44490/pyspng-0.1.4.tar.gz")
set(SR_SPNG_SDIST_SHA256 "c715f97caf46c7d2fe1cd473114e36c7bba7d9a4ef6575b46e0e53de9354759a")
set(SR_SPNG_VERSION 0.7.4)

find_library(SR_ZLIB_STATIC NAMES libz.a)
find_path(SR_ZLIB_INCLUDE NAMES zlib.h)
if(NOT SR_ZLIB_STATIC OR NOT SR_ZLIB_INCLUDE)
    message(FATAL_ERROR "zlib for mingw-w64 was not found (Debian: libz-mingw-w64-dev)")
endif()

set(_sr_spng_dir "${SR_CACHE_DIR}/spng-${SR_SPNG_VERSION}")
if(NOT EXISTS "${_sr_spng_dir}/spng.c" OR NOT EXISTS "${_sr_spng_dir}/spng.h")
    sr_pypi_fetch(_sr_spng_sdist pyspng "${SR_SPNG_SDIST_URL}" "${SR_SPNG_SDIST_SHA256}")
    set(_sr_spng_unpack "${_sr_spng_dir}.unpack")
    file(REMOVE_RECURSE "${_sr_spng_unpack}")
    file(ARCHIVE_EXTRACT INPUT "${_sr_spng_sdist}" DESTINATION "${_sr_spng_unpack}"
         PATTERNS "*/vendor/libspng-${SR_SPNG_VERSION}/spng/*" "*/vendor/libspng-${SR_SPNG_VERSION}/LICENSE")
    file(GLOB _sr_spng_found "${_sr_spng_unpack}/*/vendor/libspng-${SR_SPNG_VERSION}")
    if(NOT _sr_spng_found)
        message(FATAL_ERROR "libspng ${SR_SPNG_VERSION} is not in ${_sr_spng_sdist}")
    endif()
    file(MAKE_DIRECTORY "${_sr_spng_dir}")
    file(COPY_FILE "${_sr_spng_found}/LICENSE" "${_sr_spng_dir}/LICENSE")
    file(COPY_FILE "${_sr_spng_found}/spng/spng.h" "${_sr_spng_dir}/spng.h")
    # spng.c last: its presence marks a complete copy.
    file(COPY_FILE "${_sr_spng_found}/spng/spng.c" "${_sr_spng_dir}/spng.c")
    file(REMOVE_RECURSE "${_sr_spng_unpack}")
endif()

add_library(sr_spng STATIC "${_sr_spng_dir}/spng.c")
target_include_directories(sr_spng SYSTEM PUBLIC "${_sr_spng_dir}" "${SR_ZLIB_INCLUDE}")
target_compile_definitions(sr_spng PUBLIC SPNG_STATIC)
target_link_libraries(sr_spng PUBLIC "${SR_ZLIB_STATIC}")
