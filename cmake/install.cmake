# What `make install` puts under the prefix (cmake --install, the Makefile
# gives PREFIX and DESTDIR): the plugin into the library folder of this
# build's word size (component plugin, all the 32-bit build installs), the
# tools into bin, their manual pages and bash completion (component tools).
# Every destination is relative, so --prefix chooses the place at install
# time. The Makefile's NAS_INSTALLED lists the same files for uninstall.
install(TARGETS vendor_nas_plugin LIBRARY DESTINATION ${NAS_INSTALL_LIBDIR} COMPONENT plugin)
install(TARGETS nas-host nas-appliance RUNTIME DESTINATION bin COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/tools/docs/nas-host.1 ${PROJECT_BINARY_DIR}/tools/docs/nas-appliance.1
        DESTINATION share/man/man1 COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/tools/docs/completion/nas-host
              ${PROJECT_BINARY_DIR}/tools/docs/completion/nas-appliance
        DESTINATION share/bash-completion/completions COMPONENT tools)
