# `cmake --install`: libraries, programs, public headers and the Java class
# under the prefix; the code-page tables at the system's fixed data path.
include(GNUInstallDirs)

set(guard_installed_libraries plr_env guard_core guard_api plr_api plr_japi plrsamp plrexitc plr_mq plr_mqc)
set(guard_installed_programs
  keyhost plr_read tvdconv plr_adm plr_admc apisample apisamplec plr_op plr_mqm plr_mqtrm plr_mqagent)

# In the build tree the programs and libraries find the system's libraries
# in the build's folders; installed, beside them ($ORIGIN). CMake's own way
# (a search path rewritten at install time) pads the build tree's with an
# empty entry, which the loader takes as the current directory. So they are
# linked with the build's folders alone, and the install writes the
# installed search path over it (it is the shorter).
set(guard_build_runpath "")
foreach(library ${guard_installed_libraries})
  get_target_property(folder ${library} BINARY_DIR)
  list(APPEND guard_build_runpath ${folder})
endforeach()
list(REMOVE_DUPLICATES guard_build_runpath)
set_target_properties(${guard_installed_programs} ${guard_installed_libraries} PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${guard_build_runpath}")

install(TARGETS ${guard_installed_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${guard_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
function(guard_install_runpath targets folder runpath)
  foreach(target ${targets})
    install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${folder}/$<TARGET_FILE_NAME:${target}>\"
                  NEW_RPATH \"${runpath}\")")
  endforeach()
endfunction()
guard_install_runpath("${guard_installed_libraries}" ${CMAKE_INSTALL_LIBDIR} "\\$ORIGIN")
guard_install_runpath("${guard_installed_programs}" ${CMAKE_INSTALL_BINDIR} "\\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelorine)
# The MQ layer's declarations and the range record, which plr_api.h and
# plr_range.h include by these same paths.
install(FILES platform/mq/mqi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelorine/platform/mq)
install(FILES protect/range_record.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelorine/protect)
install_jar(pelorine_jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
# A manual page for each program; the client build and the two API samples
# share theirs with the program they are a build of.
install(FILES docs/man/keyhost.1 docs/man/plr_adm.1 docs/man/plr_mqagent.1 docs/man/plr_mqm.1
              docs/man/plr_mqtrm.1 docs/man/plr_op.1 docs/man/plr_read.1 docs/man/tvdconv.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/man/plr_adm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME plr_admc.1)
install(FILES docs/man/plr_op.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME apisample.1)
install(FILES docs/man/plr_op.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME apisamplec.1)
# The directory's schema, for the administrator of the directory server.
install(FILES data/ldap/pelorine.schema DESTINATION ${CMAKE_INSTALL_DATADIR}/pelorine/ldap)
# Last: outside the prefix, this may need rights the rest does not. The
# programs read the tables from this same directory (or PELORINE_CONV_DIR).
install(DIRECTORY data/conv/ DESTINATION ${GUARD_DATA_DIR}/conv)
