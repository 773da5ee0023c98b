# Confirmed signatures with the signing window offscreen: the installed module, the key
# and the service as programs; the test reads the module's windows through Qt.
if(NOT ZK_UNIT_ONLY)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(e2e_pkcs11_sign_window pkcs11_sign_window/sign_window.cpp processes.cpp)
  target_include_directories(e2e_pkcs11_sign_window PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(e2e_pkcs11_sign_window PRIVATE zk_platform PkgConfig::P11KIT
                        OpenSSL::Crypto Qt6::Widgets GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(e2e_pkcs11_sign_window PRIVATE
    ZK_E2E_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}"
    ZK_E2E_LIBDIR="${CMAKE_INSTALL_FULL_LIBDIR}"
    ZK_E2E_DEFAULT_PIN="${ZK_DEFAULT_USER_PIN}")
  gtest_discover_tests(e2e_pkcs11_sign_window DISCOVERY_TIMEOUT 60
                       PROPERTIES FIXTURES_REQUIRED e2e_prefix LABELS e2e TIMEOUT 180
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
