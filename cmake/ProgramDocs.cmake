# Run at install time (see orvel_install_program in Packaging.cmake): writes the man page and
# the completion scripts of one built program into `out`, each when asked. Expects program,
# name, out, extra, version, manpage, completions and source_dir. Dates follow
# SOURCE_DATE_EPOCH when set, and gzip -n leaves out names and times, so the same commit gives
# the same files.

file(MAKE_DIRECTORY "${out}")
if(manpage)
  string(TIMESTAMP date "%Y-%m-%d" UTC)
  execute_process(
    COMMAND bash "${source_dir}/scripts/manpage.sh" "${program}" "${name}" "${version}" "${date}"
            ${extra}
    OUTPUT_FILE "${out}/${name}.1" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9nf "${out}/${name}.1" COMMAND_ERROR_IS_FATAL ANY)
endif()

if(completions)
  foreach(shell bash zsh fish)
    set(file_bash "${name}.bash")
    set(file_zsh "_${name}")
    set(file_fish "${name}.fish")
    execute_process(COMMAND "${program}" completion ${shell} OUTPUT_FILE "${out}/${file_${shell}}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
