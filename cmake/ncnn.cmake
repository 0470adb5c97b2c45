# The inference library: ncnn's 20260113 release, built from the PyPI sdist
# with our pipeline-cache extension compiled into it, and kept in the build
# cache outside the clone.
#
# A built library lives in ${SR_CACHE_DIR}/ncnn/<key>/install, where <key>
# hashes everything that can change the result: the sdist, the options, the
# toolchain and compiler, our sources that are compiled into it, the patches,
# and the text of this file. Every file it hashes is also a dependency of the
# configure, so a plain build after an edit of any of them configures again
# and never links the library of an earlier key. The build tree for a given
# sdist, option set and patch set is kept as well, so that an edit to our
# extension (or to this file) recompiles only what changed.
#
# The library's build sees none of the CFLAGS, CXXFLAGS and LDFLAGS of the
# environment: the options below are all it gets, and the key holds them.
#
# The key depends on contents only, never on where a checkout lies, so every
# clone of a commit (CI's fresh one included) reuses one build: what the
# library's build reads from the checkout (the platform headers, the
# toolchain file) is copied into its build tree first, and the options name
# those copies. Entries unused for SR_NCNN_KEEP_DAYS are removed.

include(${CMAKE_CURRENT_LIST_DIR}/fetch.cmake)

set(SR_NCNN_SDIST_URL
    "https://files.pythonhosted.org/packages/8c/9e/3212f226ac0ee01bb59be5c4aac05bf37789898695a3e47ac1fe33201702/ncnn-1.0.20260114.tar.gz")
set(SR_NCNN_SDIST_SHA256 "2a5016079b392b2608a0656a884d880bae5175a9534718dd0ea0e2fabe6bec4f")
set(SR_NCNN_VERSION 20260113)
set(SR_NCNN_RECIPE_FILE "${CMAKE_CURRENT_LIST_FILE}")
set(SR_NCNN_KEEP_DAYS 30)
# Only the fuzz build sets this: a library whose own code, the SPIR-V walkers
# that a loaded cache file reaches included, reports its out-of-bounds
# accesses (and, with fuzzer-no-link, gives libFuzzer its coverage). Being an
# option, it gives the library a key of its own.
set(SR_NCNN_SANITIZE "" CACHE STRING "Sanitizers for the inference library itself, e.g. address,fuzzer-no-link")

# Layers the Real-ESRGAN networks and ncnn's own Vulkan plumbing need; every
# other layer is left out, which cuts the build about threefold.
set(SR_NCNN_LAYERS
    Input Split Concat Convolution InnerProduct Flatten Reshape Padding Crop
    PReLU ReLU Clip Sigmoid Mish HardSwish Swish BinaryOp Eltwise Interp
    PixelShuffle Reorg Packing Cast Noop Bias Scale MemoryData Dropout
    Quantize Dequantize Requantize Gemm)

set(SR_NCNN_ALL_LAYERS
    AbsVal ArgMax BatchNorm Bias BNLL Concat Convolution Crop Deconvolution Dropout Eltwise ELU
    Embed Exp Flatten InnerProduct Input Log LRN MemoryData MVN Pooling Power PReLU Proposal
    Reduction ReLU Reshape ROIPooling Scale Sigmoid Slice Softmax Split SPP TanH Threshold Tile
    RNN LSTM BinaryOp UnaryOp ConvolutionDepthWise Padding Squeeze ExpandDims Normalize Permute
    PriorBox DetectionOutput Interp DeconvolutionDepthWise ShuffleChannel InstanceNorm Clip Reorg
    YoloDetectionOutput Quantize Dequantize Yolov3DetectionOutput PSROIPooling ROIAlign Packing
    Requantize Cast HardSigmoid SELU HardSwish Noop PixelShuffle DeepCopy Mish StatisticsPooling
    Swish Gemm GroupNorm LayerNorm Softplus GRU MultiHeadAttention GELU Convolution1D Pooling1D
    ConvolutionDepthWise1D Convolution3D ConvolutionDepthWise3D Pooling3D MatMul Deconvolution1D
    DeconvolutionDepthWise1D Deconvolution3D DeconvolutionDepthWise3D Einsum DeformableConv2D GLU
    Fold Unfold GridSample CumulativeSum CopyTo Erf Diag CELU Shrink RMSNorm Spectrogram
    InverseSpectrogram Flip SDPA RotaryEmbed)

# Our files that go into the library: every source of pipeline_cache/ is
# copied into ncnn's src/ (replacing the library's own file of that name), the
# patches of pipeline_cache/patches/ are applied in name order, and the
# platform headers are on the include path where there is no Windows.
set(SR_NCNN_OVERLAY_DIR "${PROJECT_SOURCE_DIR}/pipeline_cache")
set(SR_NCNN_PLATFORM_INCLUDE "${PROJECT_SOURCE_DIR}/platform/include")
# Stands for the build tree's folder in the options until the key is known.
set(_SR_NCNN_WORK "@SR_NCNN_WORK@")

function(_sr_ncnn_options out_var)
    set(opts
        -DCMAKE_BUILD_TYPE=Release
        -DNCNN_VERSION=${SR_NCNN_VERSION}
        -DNCNN_VULKAN=ON
        -DNCNN_SIMPLEVK=ON
        -DNCNN_SYSTEM_GLSLANG=OFF
        -DNCNN_OPENMP=ON
        -DNCNN_THREADS=ON
        -DNCNN_RUNTIME_CPU=ON
        -DNCNN_SHARED_LIB=OFF
        -DNCNN_C_API=OFF
        -DNCNN_BUILD_TOOLS=OFF
        -DNCNN_BUILD_EXAMPLES=OFF
        -DNCNN_BUILD_TESTS=OFF
        -DNCNN_BUILD_BENCHMARK=OFF
        -DNCNN_PYTHON=OFF
        -DNCNN_INSTALL_SDK=ON)
    foreach(layer IN LISTS SR_NCNN_ALL_LAYERS)
        string(TOLOWER ${layer} lower)
        if(layer IN_LIST SR_NCNN_LAYERS)
            list(APPEND opts -DWITH_LAYER_${lower}=ON)
        else()
            list(APPEND opts -DWITH_LAYER_${lower}=OFF)
        endif()
    endforeach()
    if(CMAKE_TOOLCHAIN_FILE)
        list(APPEND opts -DCMAKE_TOOLCHAIN_FILE=${_SR_NCNN_WORK}/toolchain.cmake)
    else()
        list(APPEND opts -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
    endif()
    set(cxx_flags "")
    if(NOT WIN32)
        set(cxx_flags "-I${_SR_NCNN_WORK}/platform-include")
    endif()
    if(SR_NCNN_SANITIZE)
        set(sanitize "-fsanitize=${SR_NCNN_SANITIZE} -fno-omit-frame-pointer -g1")
        string(APPEND cxx_flags " ${sanitize}")
        list(APPEND opts "-DCMAKE_C_FLAGS=${sanitize}")
    endif()
    if(cxx_flags)
        list(APPEND opts "-DCMAKE_CXX_FLAGS=${cxx_flags}")
    endif()
    list(APPEND opts ${SR_NCNN_EXTRA_OPTIONS})
    set(${out_var} "${opts}" PARENT_SCOPE)
endfunction()

function(_sr_hash_files out_var)
    set(text "")
    foreach(f IN LISTS ARGN)
        file(SHA256 "${f}" h)
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${f}")
        string(APPEND text "${rel} ${h}\n")
    endforeach()
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Copies files into <folder> under their own names. copy_if_different keeps
# the time stamps of unchanged files, so the kept build tree recompiles only
# what an edit touched.
function(_sr_ncnn_copy_into folder)
    file(MAKE_DIRECTORY "${folder}")
    foreach(f IN LISTS ARGN)
        get_filename_component(name "${f}" NAME)
        execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${f}" "${folder}/${name}")
    endforeach()
endfunction()

# Marks the library of <key> and its build tree, where they exist, as used now.
function(_sr_ncnn_mark_used key base_key)
    foreach(entry "${SR_CACHE_DIR}/ncnn/${key}" "${SR_CACHE_DIR}/ncnn-work/${base_key}")
        if(IS_DIRECTORY "${entry}")
            file(TOUCH "${entry}/.used")
        endif()
    endforeach()
endfunction()

# Removes the libraries and build trees that no configure has used for
# SR_NCNN_KEEP_DAYS, and the lock files that earlier versions of this file
# left per key. The caller holds the cache's lock and has marked its own
# entries as used.
function(_sr_ncnn_tidy)
    # Those were named by a 16-digit key; the cache's own ".lock" is held now.
    file(GLOB old_locks LIST_DIRECTORIES false "${SR_CACHE_DIR}/ncnn/*.lock")
    list(FILTER old_locks INCLUDE REGEX "/[0-9a-f]+\\.lock$")
    if(old_locks)
        file(REMOVE ${old_locks})
    endif()
    string(TIMESTAMP now "%s" UTC)
    math(EXPR oldest "${now} - ${SR_NCNN_KEEP_DAYS} * 86400")
    file(GLOB entries LIST_DIRECTORIES true "${SR_CACHE_DIR}/ncnn/*" "${SR_CACHE_DIR}/ncnn-work/*")
    foreach(entry IN LISTS entries)
        if(NOT IS_DIRECTORY "${entry}")
            continue()
        endif()
        # An entry from before the marks were kept counts from its folder's time.
        set(mark "${entry}/.used")
        if(NOT EXISTS "${mark}")
            set(mark "${entry}")
        endif()
        file(TIMESTAMP "${mark}" used "%s" UTC)
        if(used AND used LESS oldest)
            message(STATUS "Removing an ncnn build unused for ${SR_NCNN_KEEP_DAYS} days: ${entry}")
            file(REMOVE_RECURSE "${entry}")
        endif()
    endforeach()
endfunction()

function(sr_provide_ncnn)
    sr_pypi_fetch(sdist ncnn "${SR_NCNN_SDIST_URL}" "${SR_NCNN_SDIST_SHA256}")
    _sr_ncnn_options(opts)

    file(GLOB overlay_files LIST_DIRECTORIES false
        "${SR_NCNN_OVERLAY_DIR}/*.h" "${SR_NCNN_OVERLAY_DIR}/*.cpp")
    file(GLOB patch_files LIST_DIRECTORIES false "${SR_NCNN_OVERLAY_DIR}/patches/*.patch")
    list(SORT overlay_files)
    list(SORT patch_files)
    set(platform_headers "")
    if(NOT WIN32)
        file(GLOB platform_headers LIST_DIRECTORIES false "${SR_NCNN_PLATFORM_INCLUDE}/*.h")
        list(SORT platform_headers)
    endif()

    set(toolchain_text "")
    if(CMAKE_TOOLCHAIN_FILE)
        file(READ "${CMAKE_TOOLCHAIN_FILE}" toolchain_text)
    endif()
    _sr_hash_files(patch_hashes ${patch_files})
    # The names of the overlaid files belong to the build tree's key: a tree
    # is never asked to forget a file it once took in place of the library's.
    set(overlay_names "")
    foreach(f IN LISTS overlay_files platform_headers)
        get_filename_component(name "${f}" NAME)
        string(APPEND overlay_names "${name} ")
    endforeach()
    string(SHA256 base_key
        "${SR_NCNN_SDIST_SHA256}\n${opts}\n${toolchain_text}\n${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\n${patch_hashes}\n${overlay_names}")
    string(SUBSTRING "${base_key}" 0 16 base_key)
    _sr_hash_files(source_hashes ${overlay_files} ${platform_headers} "${SR_NCNN_RECIPE_FILE}")
    string(SHA256 key "${base_key}\n${source_hashes}")
    string(SUBSTRING "${key}" 0 16 key)

    set(prefix "${SR_CACHE_DIR}/ncnn/${key}/install")
    set(work "${SR_CACHE_DIR}/ncnn-work/${base_key}")
    string(REPLACE "${_SR_NCNN_WORK}" "${work}" opts "${opts}")

    # One lock for the whole library cache: builds of different keys would
    # only compete for the same cores, and no lock file is left per key.
    file(MAKE_DIRECTORY "${SR_CACHE_DIR}/ncnn")
    file(LOCK "${SR_CACHE_DIR}/ncnn/.lock" GUARD FUNCTION TIMEOUT 3600)
    _sr_ncnn_mark_used("${key}" "${base_key}")
    _sr_ncnn_tidy()
    if(NOT EXISTS "${prefix}/.complete")
        message(STATUS "Building ncnn ${SR_NCNN_VERSION} (key ${key}); a first build takes several minutes")
        if(NOT EXISTS "${work}/src/.patched")
            file(REMOVE_RECURSE "${work}")
            file(MAKE_DIRECTORY "${work}/unpack")
            file(ARCHIVE_EXTRACT INPUT "${sdist}" DESTINATION "${work}/unpack")
            file(GLOB unpacked LIST_DIRECTORIES true "${work}/unpack/*")
            file(RENAME "${unpacked}" "${work}/src")
            file(REMOVE_RECURSE "${work}/unpack")
            find_program(SR_PATCH patch REQUIRED)
            foreach(p IN LISTS patch_files)
                execute_process(COMMAND "${SR_PATCH}" -p1 --forward --batch -i "${p}"
                    WORKING_DIRECTORY "${work}/src" RESULT_VARIABLE rv OUTPUT_VARIABLE out ERROR_VARIABLE out)
                if(NOT rv EQUAL 0)
                    message(FATAL_ERROR "Patch ${p} does not apply to ncnn:\n${out}")
                endif()
            endforeach()
            file(TOUCH "${work}/src/.patched")
        endif()
        _sr_ncnn_copy_into("${work}/src/src" ${overlay_files})
        _sr_ncnn_copy_into("${work}/platform-include" ${platform_headers})
        if(CMAKE_TOOLCHAIN_FILE)
            execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_TOOLCHAIN_FILE}" "${work}/toolchain.cmake")
        endif()

        cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
        set(log "${work}/build.log")
        set(clean_env ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS)
        execute_process(
            COMMAND ${clean_env} ${CMAKE_COMMAND} -S "${work}/src" -B "${work}/build" -G Ninja ${opts}
            RESULT_VARIABLE rv OUTPUT_FILE "${log}" ERROR_FILE "${log}.err")
        if(rv EQUAL 0)
            execute_process(COMMAND ${clean_env} ${CMAKE_COMMAND} --build "${work}/build" --parallel ${jobs}
                RESULT_VARIABLE rv OUTPUT_FILE "${log}" ERROR_FILE "${log}.err")
        endif()
        if(rv EQUAL 0)
            file(REMOVE_RECURSE "${SR_CACHE_DIR}/ncnn/${key}")
            execute_process(COMMAND ${CMAKE_COMMAND} --install "${work}/build" --prefix "${prefix}"
                RESULT_VARIABLE rv OUTPUT_QUIET ERROR_FILE "${log}.err")
        endif()
        if(NOT rv EQUAL 0)
            file(READ "${log}" out)
            file(READ "${log}.err" err)
            string(LENGTH "${out}" n)
            if(n GREATER 6000)
                math(EXPR start "${n} - 6000")
                string(SUBSTRING "${out}" ${start} -1 out)
            endif()
            message(FATAL_ERROR "Building ncnn failed (full log: ${log}):\n${out}\n${err}")
        endif()
        file(COPY_FILE "${work}/src/LICENSE.txt" "${prefix}/LICENSE.txt")
        file(TOUCH "${prefix}/.complete")
        _sr_ncnn_mark_used("${key}" "${base_key}")
    endif()

    set(SR_NCNN_PREFIX "${prefix}" PARENT_SCOPE)
    set(SR_NCNN_KEY "${key}" PARENT_SCOPE)
    # What the key was made of, and the folders where a new input would appear.
    set(inputs ${overlay_files} ${patch_files} "${SR_NCNN_RECIPE_FILE}"
        "${SR_NCNN_OVERLAY_DIR}" "${SR_NCNN_OVERLAY_DIR}/patches")
    if(NOT WIN32)
        list(APPEND inputs ${platform_headers} "${SR_NCNN_PLATFORM_INCLUDE}")
    endif()
    if(CMAKE_TOOLCHAIN_FILE)
        list(APPEND inputs "${CMAKE_TOOLCHAIN_FILE}")
    endif()
    set(SR_NCNN_INPUTS ${inputs} PARENT_SCOPE)
endfunction()

sr_provide_ncnn()
message(STATUS "ncnn: ${SR_NCNN_PREFIX}")
# The key moves with every edit of what goes into the library; a cached
# ncnn_DIR would keep linking the build of an earlier key. The prefix lies
# outside any cross-compiling sysroot, hence not re-rooted.
set(ncnn_DIR "${SR_NCNN_PREFIX}/lib/cmake/ncnn" CACHE PATH "ncnn's package configuration" FORCE)
find_package(ncnn REQUIRED CONFIG PATHS "${SR_NCNN_PREFIX}/lib/cmake/ncnn" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(MINGW)
    # OpenMP::OpenMP_CXX names libgomp's import library by full path, which
    # would make the plug-in depend on libgomp-1.dll. The -fopenmp link flag
    # lets the compiler driver pick the library, and the static runtime that
    # the toolchain file asks for then links libgomp.a.
    get_target_property(_sr_ncnn_links ncnn INTERFACE_LINK_LIBRARIES)
    list(TRANSFORM _sr_ncnn_links REPLACE "^OpenMP::OpenMP_CXX$" "-fopenmp")
    set_target_properties(ncnn PROPERTIES INTERFACE_LINK_LIBRARIES "${_sr_ncnn_links}")
endif()
# Configure again when anything that the key hashes changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SR_NCNN_INPUTS})
