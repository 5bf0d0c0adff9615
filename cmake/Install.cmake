# `cmake --install`: libraries, programs, public headers and the Java class
# under the prefix; the code-page tables at the system's fixed data path.
include(GNUInstallDirs)

set(GUARD_DATA_DIR "/var/pelorine" CACHE PATH "Fixed data directory of the installed system")

# Installed programs find the libraries installed beside them.
set_target_properties(
  keyhost plr_read tvdconv plr_adm plr_admc apisample apisamplec plr_op plr_mqm plr_mqtrm plr_mqagent
  PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set_target_properties(guard_core guard_api plr_api plr_japi plrsamp plr_mq plr_mqc
  PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS guard_core guard_api plr_api plr_japi plrsamp plr_mq plr_mqc
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS keyhost plr_read tvdconv plr_adm plr_admc apisample apisamplec plr_op plr_mqm plr_mqtrm plr_mqagent
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelorine)
install_jar(pelorine_jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
install(DIRECTORY data/conv/ DESTINATION ${GUARD_DATA_DIR}/conv)
