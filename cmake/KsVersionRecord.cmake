# ks_version_record(<target>)
#
# Puts the product's version record into a program or shared library: the
# section ".ksversion", which GetFileVersionInfoSizeW, GetFileVersionInfoW
# and VerQueryValueW of the platform read back. The version is the one of the
# root project() call, set once for the whole product. One record per target.
#
# Record, little-endian:
#   0..7    magic "KSVREC01"
#   8..11   length n of the entries that follow
#   12..    n bytes of entries, each three zero-terminated UTF-8 texts:
#           string table ("040904b0"), value name, value
function(ks_version_record target)
    set(version "${CMAKE_PROJECT_VERSION}")
    if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "ks_version_record: the product version '${version}' is not four numbers")
    endif()
    set(entries "")
    set(length 0)
    foreach(entry "040904b0;ProductVersion;${version}" "040904b0;FileVersion;${version}")
        string(APPEND entries "   ")
        foreach(text IN LISTS entry)
            string(APPEND entries " \"${text}\\0\"")
            string(LENGTH "${text}" size)
            math(EXPR length "${length} + ${size} + 1")
        endforeach()
        string(APPEND entries "\n")
    endforeach()
    set(lengthBytes "")
    foreach(shift 0 8 16 24)
        math(EXPR byte "(${length} >> ${shift}) & 255" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${byte}" 2 -1 digits)
        string(APPEND lengthBytes " \"\\x${digits}\"")
    endforeach()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.c")
    file(CONFIGURE OUTPUT "${out}" CONTENT
"/* The version record of ${target}, made by ks_version_record(). */
__attribute__((section(\".ksversion\"), used))
static const char ksVersionRecord[] =
    \"KSVREC01\"
   ${lengthBytes}
${entries};
")
    target_sources(${target} PRIVATE "${out}")
endfunction()
