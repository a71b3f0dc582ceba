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
# RE2 from Debian's static archive: as a shared library of the program's own it stood
# ahead of WebKit's dependencies in the loader's order, and every look-up of theirs at
# start checked it too, though only the agent's tools use it. The price is that an RE2
# fix reaches the program with its next build rather than with Debian's update of
# libre2-9. A library with OpenSSL's record of security fixes stays shared, and is
# opened on first use where the start allows.
find_library(RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} NO_CACHE)
if(RE2_ARCHIVE)
  set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES "${RE2_ARCHIVE};Threads::Threads")
endif()
# The command sandbox's socket filter.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
if(ZEPHRIN_GTK)
  # Xlib is opened on the shell's first call of it (src/shell/gtk/x11_library.cpp), not
  # linked: only its headers are built against.
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  pkg_check_modules(X11 REQUIRED x11)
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
