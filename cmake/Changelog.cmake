# Run at install time (see Packaging.cmake): writes the package's changelog.gz from
# packaging/debian/changelog.in. Expects template, out, version, maintainer and source_dir.
# The date follows SOURCE_DATE_EPOCH when set (scripts/package.sh sets the commit's time).

set(commit "unknown")
execute_process(COMMAND git -C "${source_dir}" rev-parse --short=8 HEAD OUTPUT_VARIABLE head
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(rc EQUAL 0)
  set(commit "${head}")
endif()
set(ORVEL_PACKAGE_VERSION "${version}")
set(PROJECT_VERSION "${version}")
set(ORVEL_PACKAGE_COMMIT "${commit}")
set(ORVEL_PACKAGE_MAINTAINER "${maintainer}")
string(TIMESTAMP ORVEL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${template}" "${out}" @ONLY)
execute_process(COMMAND gzip -9nf "${out}" COMMAND_ERROR_IS_FATAL ANY)
