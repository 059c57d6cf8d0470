# Run by CPack on its staging tree just before it builds the .deb: adds what
# Debian asks of every package but a plain install does not carry, so that
# `cmake --install` still installs only the executable and the man page.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(prefix "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")

# CPack stamps the archives with the build time unless this is set; the
# date of the top changelog entry makes two builds of one source identical.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_OSTRELIN_SOURCE_DATE_EPOCH}")
endif()

# Stripped as Debian's dh_strip does: the compiler's .comment and the
# .note sections carry nothing a user of the executable needs.
execute_process(COMMAND "${CPACK_OSTRELIN_STRIP}" --remove-section=.comment
    --remove-section=.note "${prefix}/bin/${CPACK_PACKAGE_NAME}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CPACK_OSTRELIN_STRIP} failed")
endif()
set(docdir "${root}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${docdir}")

# Debian's machine-readable copyright file, around the MIT licence text.
file(READ "${CPACK_RESOURCE_FILE_LICENSE}" licence)
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(WRITE "${docdir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: 2026 The ostrelin-info authors
License: Expat
 ${licence}
")

# Debian compresses changelogs and man pages with gzip -9n, which leaves
# the file name and time out of the compressed bytes.
function(gzip_to in out)
    execute_process(COMMAND gzip -9nc "${in}" OUTPUT_FILE "${out}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${in} failed")
    endif()
endfunction()

# The top entry is signed by whoever this build names as the maintainer.
file(READ "${CPACK_OSTRELIN_CHANGELOG}" changelog)
string(FIND "${changelog}" "\n -- " at)
math(EXPR at "${at} + 1")
string(SUBSTRING "${changelog}" 0 ${at} head)
string(SUBSTRING "${changelog}" ${at} -1 tail)
string(REGEX REPLACE "^ -- [^\n]*>  " " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  "
    tail "${tail}")
file(WRITE "${docdir}/changelog" "${head}${tail}")
gzip_to("${docdir}/changelog" "${docdir}/changelog.gz")
file(REMOVE "${docdir}/changelog")
set(man "${prefix}/${CPACK_OSTRELIN_MANPAGE}")
gzip_to("${man}" "${man}.gz")
file(REMOVE "${man}")
