# Every third-party library comes from Debian's packages (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The command sandbox's socket filter.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
if(ZEPHRIN_GTK)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
  # gmodule's pkg-config entry adds -Wl,--export-dynamic, so that GtkBuilder can find a
  # program's signal handlers by name. Nothing looks a symbol up in this program, and
  # exporting its 8,000-odd symbols puts them first in every library's symbol look-up at
  # start, and would let a library opened later (libcurl, GnuTLS) bind to our forwarders
  # of its own functions instead of to itself.
  get_target_property(gtk_link_options PkgConfig::GTK INTERFACE_LINK_OPTIONS)
  if(gtk_link_options)
    list(REMOVE_ITEM gtk_link_options "-Wl,--export-dynamic")
    set_property(TARGET PkgConfig::GTK PROPERTY INTERFACE_LINK_OPTIONS "${gtk_link_options}")
  endif()
  # The tray's indicator library is opened when the first tray is made, not linked
  # (src/shell/gtk/desktop_services_impl.cpp): only its header is built against.
  pkg_check_modules(APPINDICATOR REQUIRED ayatana-appindicator3-0.1)
endif()
if(ZEPHRIN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZEPHRIN_BENCH)
  find_package(benchmark REQUIRED)
endif()
