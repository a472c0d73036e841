# Dependencies of the lab web service (lab/web): cpp-httplib over OpenSSL, jsoncpp, and
# the web API signing values of the keys library (webkeys/) that the desktop client uses too.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZV_LABWEB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ZV_LABWEB_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
target_compile_definitions(zvlab PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(zvlab PRIVATE zvweb_keys PkgConfig::ZV_LABWEB_HTTPLIB PkgConfig::ZV_LABWEB_JSONCPP
                                    OpenSSL::SSL OpenSSL::Crypto)

# A throw-away self-signed certificate for the lab web service on 127.0.0.1 (generated at
# build time, never committed): lab-web-cert.pem / lab-web-key.pem in the build folder.
set(ZV_LAB_WEB_CERT ${CMAKE_BINARY_DIR}/lab/web/lab-web-cert.pem CACHE INTERNAL "")
set(ZV_LAB_WEB_KEY ${CMAKE_BINARY_DIR}/lab/web/lab-web-key.pem CACHE INTERNAL "")
find_program(ZV_OPENSSL_EXE openssl REQUIRED)
add_custom_command(OUTPUT ${ZV_LAB_WEB_CERT} ${ZV_LAB_WEB_KEY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lab/web
  COMMAND ${ZV_OPENSSL_EXE} req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650
          -subj /CN=zvlab-web -addext subjectAltName=IP:127.0.0.1,DNS:localhost
          -keyout ${ZV_LAB_WEB_KEY} -out ${ZV_LAB_WEB_CERT}
  COMMENT "lab web service: self-signed test certificate"
  VERBATIM)
add_custom_target(zvlab_web_cert ALL DEPENDS ${ZV_LAB_WEB_CERT} ${ZV_LAB_WEB_KEY})
