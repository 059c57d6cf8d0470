# Run by CPack on its staging tree just before it builds the .deb: adds what
# Debian asks of every package but a plain install does not carry, so that
# `cmake --install` still installs only the executable and the man page.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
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

# Debian compresses changelogs and man pages with gzip -9n, so that the
# package's bytes do not depend on when it was built.
function(gzip_to in out)
    execute_process(COMMAND gzip -9nc "${in}" OUTPUT_FILE "${out}"
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${in} failed")
    endif()
endfunction()
gzip_to("${CPACK_OSTRELIN_CHANGELOG}" "${docdir}/changelog.gz")
set(man "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_OSTRELIN_MANPAGE}")
gzip_to("${man}" "${man}.gz")
file(REMOVE "${man}")
